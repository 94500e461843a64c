#include "http/compress.hpp"

#include <libdeflate.h>
#ifdef MONITOR_HAVE_ZSTD
#include <zstd.h>
#endif

#include <memory>

#include "http/types.hpp"

namespace monitor {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The q-value of one list element's parameters ("q=0.5"); 1 when absent or unreadable.
double qValue(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string_view v = p.substr(2);
      // q-values are 0, 1 or a decimal fraction of up to three digits: only zero matters here.
      return v.find_first_not_of("0.") == std::string_view::npos ? 0.0 : 1.0;
    }
  }
  return 1.0;
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

bool acceptsGzip(std::string_view header) {
  bool gzipSeen = false, gzipOk = false, starOk = false;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    double q = semi == std::string_view::npos ? 1.0 : qValue(item.substr(semi + 1));
    if (equalsIgnoreCase(coding, "gzip") || equalsIgnoreCase(coding, "x-gzip")) {
      gzipSeen = true;
      gzipOk = gzipOk || q > 0;
    } else if (coding == "*") {
      starOk = q > 0;
    }
  }
  return gzipSeen ? gzipOk : starOk;
}

std::optional<std::string> gzip(std::string_view data) {
  // One compressor per thread: each connection has its thread, and allocating one costs more
  // than compressing a small reply. With MinGW-w64 one per call (see writeRfc3339 on its
  // thread_local).
#ifdef __MINGW32__
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(1));
#else
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(1));
#endif
  if (!compressor) return std::nullopt;
  // The bound is about the input's size, but only the pages the compressed bytes reach are ever
  // touched: the room is not cleared first.
  std::string out;
  size_t n = 0;
  out.resize_and_overwrite(
      libdeflate_gzip_compress_bound(compressor.get(), data.size()), [&](char* p, size_t room) {
        n = libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), p, room);
        return n;
      });
  if (n == 0) return std::nullopt;
  return out;
}

bool acceptsZstd(std::string_view header) {
  bool ok = false;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    auto semi = item.find(';');
    if (equalsIgnoreCase(trim(item.substr(0, semi)), "zstd")) {
      ok = (semi == std::string_view::npos ? 1.0 : qValue(item.substr(semi + 1))) > 0;
    }
  }
  return ok;
}

std::optional<std::string> zstd(std::string_view data) {
#ifdef MONITOR_HAVE_ZSTD
  // As with gzip: only the pages the compressed bytes reach are touched.
  std::string out;
  size_t n = 0;
  out.resize_and_overwrite(ZSTD_compressBound(data.size()), [&](char* p, size_t room) {
    n = ZSTD_compress(p, room, data.data(), data.size(), 1);
    if (ZSTD_isError(n)) n = 0;
    return n;
  });
  if (n == 0) return std::nullopt;
  return out;
#else
  (void)data;
  return std::nullopt;
#endif
}

}  // namespace monitor
