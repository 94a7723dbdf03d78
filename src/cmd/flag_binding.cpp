/*
 * Lets the settings reader query a command-line flag; answers are fetched from the flag at each
 * call, so a view bound before parsing still reports what parsing set.
 */
#include "cmd/flag_binding.h"

#include <string>

namespace dialstow::cmd {
namespace {

class CliFlagView final : public platform::settings::BoundFlag {
 public:
  explicit CliFlagView(const platform::cli::Flag& flag) : flag_(flag) {}

  Kind ValueKind() const override {
    // Any flag type other than Bool counts as a value, handed over as text.
    return flag_.Type() == platform::cli::FlagType::Bool ? Kind::kSwitch : Kind::kValue;
  }
  bool Given() const override { return flag_.Changed(); }
  std::string ValueText() const override { return flag_.ValueText(); }
  std::string DefaultText() const override { return flag_.DefaultText(); }

 private:
  const platform::cli::Flag& flag_;
};

}  // namespace

std::unique_ptr<const platform::settings::BoundFlag> SettingsView(const platform::cli::Flag& flag) {
  return std::make_unique<CliFlagView>(flag);
}

}  // namespace dialstow::cmd
