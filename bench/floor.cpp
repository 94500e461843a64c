// The driver's own floor for reading a queue collection: the find /api/rows and /api/stats run
// ({} sorted by srNo ascending, with the monitor's 15 s maxTimeMS unless told otherwise), read to
// the end with plain libmongoc, the documents touched but not decoded. What the monitor spends
// beyond this CPU time is its own (decoding, JSON, HTTP); the server's CPU is another process and
// counted by neither.
//
//   driver_floor --uri URI [--coll faculty] [--passes 5] [--max-time-ms 15000] [--warm-up 1]
//                [--batch-size 20000]
//
// --batch-size N asks for at most N documents per reply, as the monitor's find does (0: the
// server's choice; mongo-java-server then answers a getMore with every document left, which past
// about 250,000 rows is one message over the driver's 48 MB limit).
//
// Prints one line of key=value pairs on stdout: rows, bson_bytes (per pass), passes, and per pass
// the CPU time (cpu_s = user_s + system_s) and wall_s, medians over the passes, which follow one
// untimed warm-up pass that also opens the connection.

#include <bson/bson.h>
#include <fmt/format.h>
#include <mongoc/mongoc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};

[[noreturn]] void die(std::string_view message) {
  std::fprintf(stderr, "driver_floor: %.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(1);
}

struct CpuTime {
  double user = 0;
  double system = 0;
};

// User and system time of the whole process, in seconds.
CpuTime processCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
  };
  return {seconds(ru.ru_utime), seconds(ru.ru_stime)};
}

struct Pass {
  int64_t rows = 0;
  int64_t bytes = 0;
};

// One find read to the end. Each document's length is summed so the loop cannot be optimised away
// and so the caller learns how much BSON crossed the wire; nothing inside a document is read.
Pass readAll(mongoc_collection_t* coll, int64_t maxTimeMs, int64_t batchSize) {
  bson_t filter = BSON_INITIALIZER;
  bson_t opts = BSON_INITIALIZER;
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(&opts, "sort", &sort);
  BSON_APPEND_INT32(&sort, "srNo", 1);
  bson_append_document_end(&opts, &sort);
  if (maxTimeMs > 0) BSON_APPEND_INT64(&opts, "maxTimeMS", maxTimeMs);
  if (batchSize > 0) BSON_APPEND_INT64(&opts, "batchSize", batchSize);
  std::unique_ptr<mongoc_cursor_t, CursorDeleter> cursor(
      mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr));
  bson_destroy(&opts);
  bson_destroy(&filter);

  Pass pass;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    ++pass.rows;
    pass.bytes += doc->len;
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) die(error.message);
  return pass;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string uri;
  std::string collName = "faculty";
  int passes = 5;
  int64_t maxTimeMs = 15000;  // 0: none
  bool warmUp = true;
  int64_t batchSize = 20'000;
  if (const char* env = std::getenv("MONGODB_URI")) uri = env;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) die(fmt::format("missing value after {}", arg));
    if (arg == "--uri") {
      uri = argv[++i];
    } else if (arg == "--coll") {
      collName = argv[++i];
    } else if (arg == "--passes") {
      passes = std::atoi(argv[++i]);
    } else if (arg == "--max-time-ms") {
      maxTimeMs = std::atoll(argv[++i]);
    } else if (arg == "--batch-size") {
      batchSize = std::atoll(argv[++i]);
    } else if (arg == "--warm-up") {
      warmUp = std::string_view(argv[++i]) != "0";
    } else {
      die(
          fmt::format("unknown option {} (want --uri, --coll, --passes, --max-time-ms, --warm-up, "
                      "--batch-size)",
                      arg));
    }
  }
  if (uri.empty()) die("no connection string: give --uri or set MONGODB_URI");
  if (passes < 1) die("--passes must be at least 1");

  // The driver's warnings (such as a server without endSessions) are not this program's output.
  mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
  mongoc_init();
  std::unique_ptr<mongoc_client_t, ClientDeleter> client(mongoc_client_new(uri.c_str()));
  if (!client) die("invalid connection string");
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> coll(
      mongoc_client_get_collection(client.get(), "vorn", collName.c_str()));

  // The warm-up pass connects, authenticates and faults in the driver's buffers, like the monitor's
  // pooled clients after their first request. Without it (--warm-up 0, for a collection so large
  // that one pass is all there is time for) the first pass carries the connection's set-up too.
  std::optional<Pass> first;
  if (warmUp) first = readAll(coll.get(), maxTimeMs, batchSize);

  std::vector<double> cpu, user, system, wall;
  for (int i = 0; i < passes; ++i) {
    const CpuTime c0 = processCpu();
    const auto w0 = std::chrono::steady_clock::now();
    const Pass p = readAll(coll.get(), maxTimeMs, batchSize);
    const auto w1 = std::chrono::steady_clock::now();
    const CpuTime c1 = processCpu();
    if (!first) first = p;
    if (p.rows != first->rows) die("the collection changed between passes");
    user.push_back(c1.user - c0.user);
    system.push_back(c1.system - c0.system);
    cpu.push_back(user.back() + system.back());
    wall.push_back(std::chrono::duration<double>(w1 - w0).count());
  }
  double cpuTotal = 0;
  for (double c : cpu) cpuTotal += c;
  std::printf(
      "rows=%lld bson_bytes=%lld passes=%d cpu_s=%.6f user_s=%.6f system_s=%.6f cpu_mean_s=%.6f "
      "wall_s=%.6f\n",
      static_cast<long long>(first->rows), static_cast<long long>(first->bytes), passes,
      median(cpu), median(user), median(system), cpuTotal / passes, median(wall));

  coll.reset();
  client.reset();
  mongoc_cleanup();
  return 0;
}
