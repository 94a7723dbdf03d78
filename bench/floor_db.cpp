// Floor for the load benchmark: the database alone producing the five
// results that a full load reads, in parallel as dialstow's workers read
// them, streamed with Connector/C and discarded. Prints the seconds taken,
// the rows read, and the seconds until the first user row arrived: before
// it no loader has anything to store.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "floor_common.h"

int main() {
  if (mysql_library_init(0, nullptr, nullptr) != 0) return 1;
  auto start = std::chrono::steady_clock::now();
  long rows[5] = {};
  bool ok[5] = {};
  double firstUserRow = 0;
  {
    std::vector<std::jthread> workers;
    for (int d = 0; d < 5; ++d) {
      workers.emplace_back([d, &rows, &ok, &firstUserRow, start] {
        mysql_thread_init();
        if (auto m = floors::Connect()) {
          if (mysql_real_query(m.get(), floors::kDatasets[d].statement,
                               std::strlen(floors::kDatasets[d].statement)) == 0) {
            if (MYSQL_RES* r = mysql_use_result(m.get())) {
              while (MYSQL_ROW row = mysql_fetch_row(r)) {
                unsigned long* lengths = mysql_fetch_lengths(r);
                (void)row;
                (void)lengths;
                if (d == 0 && rows[d] == 0) {
                  firstUserRow =
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                          .count();
                }
                ++rows[d];
              }
              ok[d] = mysql_errno(m.get()) == 0;
              mysql_free_result(r);
            }
            floors::Drain(m.get());
          } else {
            std::fprintf(stderr, "%s: %s\n", floors::kDatasets[d].statement, mysql_error(m.get()));
          }
        }
        mysql_thread_end();
      });
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long total = 0;
  for (int d = 0; d < 5; ++d) {
    if (!ok[d]) return 1;
    total += rows[d];
  }
  std::printf("floor_db rows=%ld secs=%.6f first_user_row=%.6f\n", total, secs, firstUserRow);
  mysql_library_end();
  return 0;
}
