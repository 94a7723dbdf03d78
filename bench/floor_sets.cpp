// Floor for the load benchmark: memcached alone taking the sets of a full
// load. First (untimed) it reads the five results once to learn each
// record's key and value length; then it sends the same number of sets,
// with keys and values of exactly those lengths, over 5 connections (one
// per dataset), one request outstanding on each, from a minimal loop.
// Prints the seconds the sets took.
//   MEMCACHED=host:port (default 127.0.0.1:11299)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "floor_common.h"

namespace {

struct Sizes {
  std::uint32_t key, value;
};

// The record lengths dialstow would produce for one dataset.
bool Measure(const floors::Dataset& set, std::vector<Sizes>& out) {
  auto m = floors::Connect();
  if (!m || mysql_real_query(m.get(), set.statement, std::strlen(set.statement)) != 0) return false;
  MYSQL_RES* r = mysql_use_result(m.get());
  if (r == nullptr) return true;
  unsigned n = mysql_num_fields(r);
  MYSQL_FIELD* fields = mysql_fetch_fields(r);
  std::size_t header = n;  // the commas and the "|"
  unsigned keyIndex = 0;
  for (unsigned i = 0; i < n; ++i) {
    header += fields[i].name_length;
    if (std::strcmp(fields[i].name, set.key_column) == 0) keyIndex = i;
  }
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    unsigned long* len = mysql_fetch_lengths(r);
    std::size_t value = header + (n > 0 ? n - 1 : 0);
    for (unsigned i = 0; i < n; ++i) value += len[i];
    std::size_t key = std::strlen(set.prefix) + 1 + (row[keyIndex] ? len[keyIndex] : 0);
    out.push_back({static_cast<std::uint32_t>(key), static_cast<std::uint32_t>(value)});
  }
  mysql_free_result(r);
  floors::Drain(m.get());
  return true;
}

int Dial(const std::string& address) {
  auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One connection, one set at a time: send it whole, wait for its reply line.
bool SendSets(const std::string& address, const char* prefix, const std::vector<Sizes>& sizes) {
  int fd = Dial(address);
  if (fd < 0) return false;
  std::string request;
  char reply[256];
  bool ok = true;
  for (std::size_t i = 0; i < sizes.size() && ok; ++i) {
    std::string key = std::string(prefix) + ":" + std::to_string(i);
    key.resize(sizes[i].key, 'k');
    request.assign("set ").append(key).append(" 0 86400 ").append(std::to_string(sizes[i].value));
    request.append("\r\n").append(sizes[i].value, 'v').append("\r\n");
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      ok = false;
    std::size_t got = 0;
    while (ok && (got < 2 || reply[got - 1] != '\n')) {
      ssize_t n = read(fd, reply + got, sizeof reply - got);
      if (n <= 0) ok = false;
      got += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

int main() {
  if (mysql_library_init(0, nullptr, nullptr) != 0) return 1;
  std::string address = floors::Env("MEMCACHED", "127.0.0.1:11299");
  std::vector<Sizes> sizes[5];
  long total = 0;
  for (int d = 0; d < 5; ++d) {
    if (!Measure(floors::kDatasets[d], sizes[d])) {
      std::fprintf(stderr, "could not read %s\n", floors::kDatasets[d].statement);
      return 1;
    }
    total += static_cast<long>(sizes[d].size());
  }
  mysql_library_end();

  auto start = std::chrono::steady_clock::now();
  bool ok[5] = {};
  {
    std::vector<std::jthread> workers;
    for (int d = 0; d < 5; ++d) {
      workers.emplace_back(
          [&, d] { ok[d] = SendSets(address, floors::kDatasets[d].prefix, sizes[d]); });
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (bool b : ok) {
    if (!b) {
      std::fprintf(stderr, "a set failed\n");
      return 1;
    }
  }
  std::printf("floor_sets sets=%ld secs=%.6f\n", total, secs);
  return 0;
}
