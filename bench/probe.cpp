// Measures what single requests cost a running monitor: CPU time and peak resident memory growth
// per request, from the outside, through /proc. The requests go one after another on one keep-alive
// connection, so one server thread serves them all and stays alive across both CPU samples.
//
//   request_probe --port P --pid MONITOR_PID --target /api/rows [--requests 10]
//                 [--accept-encoding gzip] [--revalidate]
//
// One untimed warm-up request first (it opens the connection, starts the server thread and leases a
// connected database client). Then, around the measured requests, two CPU figures of the monitor
// process:
//   cpu_stat_s   utime+stime from /proc/PID/stat (clock ticks, 10 ms steps) per request, also
//                split into user_stat_s and system_stat_s;
//   cpu_sched_s  the sum over its threads of /proc/PID/task/TID/schedstat run time (nanoseconds)
//                per request; exact as long as no thread ends between the samples, which holds
//                here because only our connection is served.
// Before each measured request the peak RSS is reset (writing 5 to /proc/PID/clear_refs); after it,
// VmHWM minus the VmRSS read before is that request's peak growth.
//
// Prints one line of key=value pairs on stdout (reply_bytes on the wire, json_bytes decoded: for a
// gzip reply, the size its trailer gives); exits 1 with a message if any reply is not 200.
// With --revalidate the measured requests carry If-None-Match with the warm-up reply's ETag: what
// an unchanged poll of the page costs. They must then be answered 304 (reply_bytes is 0).

// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

[[noreturn]] void die(std::string_view message) {
  std::fprintf(stderr, "request_probe: %.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct StatCpu {
  double user = 0;    // utime, seconds
  double system = 0;  // stime, seconds
};

// utime and stime of the whole process (live and ended threads).
StatCpu statCpu(long pid) {
  const std::string text = readFile(fmt::format("/proc/{}/stat", pid));
  const auto close = text.rfind(')');
  if (close == std::string::npos) die("cannot read the monitor's /proc/PID/stat");
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  StatCpu t;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) t.user = std::stod(field) / hz;
    if (i == 15) t.system = std::stod(field) / hz;
  }
  return t;
}

// Run time of the process's live threads, in seconds, from their schedstat.
double schedCpuSeconds(long pid) {
  const std::string dir = fmt::format("/proc/{}/task", pid);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) die("cannot list the monitor's threads");
  uint64_t ns = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ns += std::strtoull(readFile(dir + "/" + e->d_name + "/schedstat").c_str(), nullptr, 10);
  }
  closedir(d);
  return static_cast<double>(ns) / 1e9;
}

// A "VmRSS:   1234 kB" line of /proc/PID/status, in bytes.
int64_t statusBytes(long pid, std::string_view key) {
  std::istringstream in(readFile(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  die(fmt::format("no {} in the monitor's /proc/PID/status", key));
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The content size in the header of the zstd frame `frame` begins with, if it gives one.
std::optional<size_t> zstdContentSize(std::string_view frame) {
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
  if (frame.size() < 6 || p[0] != 0x28 || p[1] != 0xB5 || p[2] != 0x2F || p[3] != 0xFD) return {};
  const unsigned d = p[4];
  const unsigned fcsFlag = d >> 6;
  const bool singleSegment = (d >> 5) & 1;
  static constexpr size_t kDictBytes[] = {0, 1, 2, 4};
  static constexpr size_t kSizeBytes[] = {0, 2, 4, 8};
  const size_t sizeBytes = fcsFlag == 0 ? (singleSegment ? 1 : 0) : kSizeBytes[fcsFlag];
  if (sizeBytes == 0) return {};
  const size_t at = 5 + (singleSegment ? 0 : 1) + kDictBytes[d & 3];
  if (frame.size() < at + sizeBytes) return {};
  uint64_t v = 0;
  for (size_t i = 0; i < sizeBytes; ++i) v |= static_cast<uint64_t>(p[at + i]) << (8 * i);
  if (sizeBytes == 2) v += 256;
  return static_cast<size_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  long pid = 0;
  int requests = 10;
  std::string target;
  std::string acceptEncoding;
  bool revalidate = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--revalidate") {
      revalidate = true;
      continue;
    }
    if (i + 1 >= argc) die(fmt::format("missing value after {}", arg));
    const std::string value = argv[++i];
    if (arg == "--port") {
      port = std::atoi(value.c_str());
    } else if (arg == "--pid") {
      pid = std::atol(value.c_str());
    } else if (arg == "--target") {
      target = value;
    } else if (arg == "--requests") {
      requests = std::atoi(value.c_str());
    } else if (arg == "--accept-encoding") {
      acceptEncoding = value;
    } else {
      die(fmt::format("unknown option {}", arg));
    }
  }
  if (port < 1 || port > 65535 || pid < 1 || target.empty() || requests < 1) {
    die("usage: request_probe --port P --pid PID --target PATH [--requests N] [--accept-encoding "
        "E] [--revalidate]");
  }

  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                 ec);
  if (ec) die(fmt::format("connect: {}", ec.message()));

  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  if (!acceptEncoding.empty()) req.set(http::field::accept_encoding, acceptEncoding);
  req.keep_alive(true);
  beast::flat_buffer buffer;

  struct Reply {
    size_t bytes = 0;      // on the wire
    size_t jsonBytes = 0;  // decoded
    std::string encoding;
  };
  unsigned wantStatus = 200;
  std::string lastTag;
  auto roundTrip = [&]() -> Reply {
    http::write(stream, req, ec);
    if (ec) die(fmt::format("write: {}", ec.message()));
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read(stream, buffer, parser, ec);
    if (ec) die(fmt::format("read: {}", ec.message()));
    const auto& res = parser.get();
    if (res.result_int() != wantStatus) {
      std::string body = res.body();
      while (!body.empty() && body.back() == '\n') body.pop_back();
      die(fmt::format("{} answered {}: {}", target, res.result_int(), body));
    }
    if (!res.keep_alive()) die("the monitor closed the connection");
    if (auto it = res.find(http::field::etag); it != res.end()) lastTag = std::string(it->value());
    const std::string& body = res.body();
    Reply r{body.size(), body.size(), {}};
    if (auto it = res.find(http::field::content_encoding); it != res.end()) {
      r.encoding = std::string(it->value());
      // A gzip member ends with the uncompressed size (modulo 2^32), little-endian.
      if (r.encoding == "gzip" && body.size() >= 18) {
        const auto* tail = reinterpret_cast<const unsigned char*>(body.data() + body.size() - 4);
        r.jsonBytes = tail[0] | tail[1] << 8 | tail[2] << 16 | static_cast<size_t>(tail[3]) << 24;
      }
      // A zstd frame (one, as the monitor sends) gives its content size in its header.
      if (r.encoding == "zstd") {
        if (auto size = zstdContentSize(body)) r.jsonBytes = *size;
      }
    }
    return r;
  };

  const Reply warm = roundTrip();
  if (revalidate) {
    if (lastTag.empty()) die(fmt::format("{} sent no ETag", target));
    req.set(http::field::if_none_match, lastTag);
    wantStatus = 304;
  }

  std::vector<double> latency;
  std::vector<double> growth;
  int64_t rssBefore = 0;
  // The largest; /api/stats varies by a few bytes with its time.
  size_t replyBytes = revalidate ? 0 : warm.bytes;
  size_t jsonBytes = revalidate ? 0 : warm.jsonBytes;
  const StatCpu stat0 = statCpu(pid);
  const double sched0 = schedCpuSeconds(pid);
  const auto wall0 = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) {
    { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }
    rssBefore = statusBytes(pid, "VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    const Reply r = roundTrip();
    latency.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    growth.push_back(static_cast<double>(statusBytes(pid, "VmHWM:") - rssBefore));
    replyBytes = std::max(replyBytes, r.bytes);
    jsonBytes = std::max(jsonBytes, r.jsonBytes);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double sched1 = schedCpuSeconds(pid);
  const StatCpu stat1 = statCpu(pid);

  std::printf(
      "target=%s encoding=%s requests=%d reply_bytes=%zu json_bytes=%zu cpu_stat_s=%.6f "
      "user_stat_s=%.6f system_stat_s=%.6f cpu_sched_s=%.6f "
      "latency_s=%.6f wall_s=%.3f growth_max_bytes=%.0f growth_median_bytes=%.0f rss_bytes=%lld\n",
      target.c_str(), warm.encoding.empty() ? "identity" : warm.encoding.c_str(), requests,
      replyBytes, jsonBytes, (stat1.user + stat1.system - stat0.user - stat0.system) / requests,
      (stat1.user - stat0.user) / requests, (stat1.system - stat0.system) / requests,
      (sched1 - sched0) / requests, median(latency), wall, *std::ranges::max_element(growth),
      median(growth), static_cast<long long>(rssBefore));

  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return 0;
}
