#include "platform/text/errno_text.h"

#include <system_error>

namespace platform::text {

// The generic category's message is strerror's text, read thread-safely.
std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace platform::text
