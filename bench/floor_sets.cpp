// Floors for the load benchmark: memcached alone taking the sets of a full
// load. First (untimed) it reads the five results once to learn each
// record's key and value length; then it sends the same number of sets,
// with keys and values of exactly those lengths, from a minimal loop:
//   floor_sets [parallel]         5 connections (one per dataset, at once),
//                                 one request outstanding on each
//   floor_sets sequential         1 connection, one request outstanding
//   floor_sets pipelined N BYTES  5 connections (one per dataset, at once,
//                                 as the loader), up to N requests and BYTES
//                                 outstanding on each, written in batches
//                                 and refilled from half full, as the
//                                 loader's pipeline does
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
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "floor_common.h"
#include "store/memcache_client.h"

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

// One connection, up to `window` requests and `bytes` outstanding: the
// requests go out in batches of 32 KB, and a full window is read down to
// half before more are written.
bool PipelineSets(const std::string& address, const char* prefix, const std::vector<Sizes>& sizes,
                  std::size_t window, std::size_t bytes) {
  int fd = Dial(address);
  if (fd < 0) return false;
  std::string out;
  std::string in;
  std::size_t pending = 0;
  std::size_t pendingBytes = 0;
  std::deque<std::size_t> sizesInFlight;
  bool ok = true;
  auto flush = [&] {
    std::size_t done = 0;
    while (ok && done < out.size()) {
      ssize_t n = write(fd, out.data() + done, out.size() - done);
      if (n <= 0) ok = false;
      done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    out.clear();
  };
  char buf[65536];
  auto readDownTo = [&](std::size_t count, std::size_t byteCap) {
    while (ok && pending > 0 && (pending > count || pendingBytes > byteCap)) {
      auto nl = in.find('\n');
      if (nl == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
          ok = false;
          break;
        }
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (in.compare(0, nl + 1, "STORED\r\n") != 0) ok = false;
      in.erase(0, nl + 1);
      --pending;
      pendingBytes -= sizesInFlight.front();
      sizesInFlight.pop_front();
    }
  };
  for (std::size_t i = 0; i < sizes.size() && ok; ++i) {
    std::size_t size = sizes[i].key + sizes[i].value + 32;
    if (pending > 0 && (pending + 1 > window || pendingBytes + size > bytes)) {
      flush();
      readDownTo(window / 2, bytes / 2);
    }
    std::string key = std::string(prefix) + ":" + std::to_string(i);
    key.resize(sizes[i].key, 'k');
    out.append("set ").append(key).append(" 0 86400 ").append(std::to_string(sizes[i].value));
    out.append("\r\n").append(sizes[i].value, 'v').append("\r\n");
    ++pending;
    pendingBytes += size;
    sizesInFlight.push_back(size);
    if (out.size() >= 32 * 1024) flush();
  }
  flush();
  readDownTo(0, 0);
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "parallel";
  // The loader's own window unless given.
  const store::PipelineWindow loader;
  std::size_t window = argc > 2 ? std::stoul(argv[2]) : loader.max_requests;
  std::size_t windowBytes = argc > 3 ? std::stoul(argv[3]) : loader.max_bytes;
  if (mode != "parallel" && mode != "sequential" && mode != "pipelined") {
    std::fprintf(stderr, "usage: floor_sets [parallel | sequential | pipelined N BYTES]\n");
    return 2;
  }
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
  if (mode == "sequential") {
    // One connection for all five datasets, one after the other.
    std::vector<Sizes> all;
    for (const auto& s : sizes) all.insert(all.end(), s.begin(), s.end());
    ok[0] = SendSets(address, "sw:u", all);
    for (int d = 1; d < 5; ++d) ok[d] = ok[0];
  } else {
    std::vector<std::jthread> workers;
    for (int d = 0; d < 5; ++d) {
      workers.emplace_back([&, d] {
        const char* prefix = floors::kDatasets[d].prefix;
        ok[d] = mode == "pipelined" ? PipelineSets(address, prefix, sizes[d], window, windowBytes)
                                    : SendSets(address, prefix, sizes[d]);
      });
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (bool b : ok) {
    if (!b) {
      std::fprintf(stderr, "a set failed\n");
      return 1;
    }
  }
  std::printf("floor_sets mode=%s window=%zu/%zu sets=%ld secs=%.6f\n", mode.c_str(), window,
              windowBytes, total, secs);
  return 0;
}
