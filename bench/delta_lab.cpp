// Delta lab: builds our delta streams for old/new pairs in several ways and prints their
// compressed sizes and build times beside bsdiff, xdelta3 -9 and zstd -19 --long --patch-from
// on the same pairs. Every delta is applied back and checked byte for byte.
//
// usage: delta_lab [--threads N] [--no-peers] PAIRDIR...   (each PAIRDIR holds old and new)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/builder/delta_build.h"
#include "engine/builder/lzma_compress.h"
#include "engine/builder/zstd_compress.h"
#include "engine/rebuild/delta_apply.h"
#include "engine/rebuild/x86_transform.h"

namespace tilv2 {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall time from a steady clock, so a change of the system time during a run cannot
// distort it.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Reads to the end of the file in binary mode. A file that cannot be opened yields no bytes, so it
// appears as size 0 in the table instead of stopping the run.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Counts compressed bytes at level 19 but never more than the input, as if an incompressible
// stream were kept raw. A failed compression also counts as the raw size.
uint64_t Zstd(ByteView data, int windowLog, unsigned threads) {
  if (data.empty()) return 0;
  Result<Bytes> out = CompressZstd(data, {19, windowLog, threads});
  return out.ok() ? std::min<uint64_t>(out->size(), data.size()) : data.size();
}

uint64_t Lzma(ByteView data, const LzmaOptions& options) {
  if (data.empty()) return 0;
  Result<Bytes> out = CompressLzma(data, options);
  return out.ok() ? std::min<uint64_t>(out->size(), data.size()) : data.size();
}

// The smallest of zstd and a few LZMA settings, as the builder chooses per stream.
uint64_t Best(ByteView data, int windowLog, unsigned threads, const char*& which) {
  // Zstd is the starting candidate and only a strictly smaller result replaces it. When nothing
  // shrinks the data, each try returns its raw size and the label stays "z".
  uint64_t best = Zstd(data, windowLog, threads);
  which = "z";
  const struct {
    const char* name;
    LzmaOptions options;
  } kSettings[] = {{"x", {}}, {"x0", {8u << 20, 0, 0, 0}}, {"x2", {8u << 20, 0, 2, 2}}};
  for (const auto& setting : kSettings) {
    const uint64_t size = Lzma(data, setting.options);
    if (size < best) {
      best = size;
      which = setting.name;
    }
  }
  return best;
}

bool Applies(ByteView old, ByteView next, const DeltaStreams& streams) {
  Bytes blob;
  StreamRef refs[3];
  const Bytes runs = JoinedDiffRuns(streams);  // as the diff is stored
  const Bytes* parts[3] = {&streams.control, &runs, &streams.extra};
  for (int i = 0; i < 3; ++i) {
    if (!parts[i]->empty()) refs[i].extents.push_back({blob.size(), parts[i]->size()});
    blob.insert(blob.end(), parts[i]->begin(), parts[i]->end());
  }
  MemoryReadFile oldFile(old);
  Result<X86Apply> x86 = X86Apply{};
  if (streams.transform != kTransformNone) {
    x86 = PrepareX86Apply(
        oldFile, streams.control, next.size(),
        streams.transform == kTransformX64 ? CodeTransform::kX64 : CodeTransform::kX86);
    if (!x86.ok()) return {};
    // The records follow the layout: drop it from the control stream.
    refs[0].extents[0].offset += x86->recordsOffset;
    refs[0].extents[0].length -= x86->recordsOffset;
  }
  MemoryReadFile data(blob);
  const BlockRef block{Codec::kStored, blob.size(), blob.size(), 0};
  StreamReader control(data, block, refs[0]), diff(data, block, refs[1]),
      extra(data, block, refs[2]);
  BytesSink sink;
  return ApplyDelta(oldFile, control, diff, extra, next.size(), sink, {}, x86->predictor.get()) ==
             Status::kOk &&
         sink.bytes == Bytes(next.begin(), next.end());
}

struct Peer {
  const char* name;
  // RunPair passes the three paths in this fixed order, so a new command must take them in the
  // same order.
  const char* command;  // printf format: old, new, out
};

// For zstd, --long=31 allows a 2 GiB window, which lets matches reach far back into a large old
// file.
constexpr Peer kPeers[] = {
    {"bsdiff", "bsdiff '%s' '%s' '%s'"},
    {"xdelta3-9", "xdelta3 -9 -e -f -s '%s' '%s' '%s'"},
    {"zstd-19-long", "zstd -q -f -19 --long=31 --patch-from='%s' '%s' -o '%s'"},
};

void RunPair(const std::string& dir, unsigned threads, bool peers) {
  const Bytes old = ReadAll(dir + "/old"), next = ReadAll(dir + "/new");
  std::printf("%s: old %zu, new %zu\n", dir.c_str(), old.size(), next.size());
  std::printf("  %-14s %11s %10s %10s %10s %8s %8s\n", "method", "total", "control", "diff",
              "extra", "build s", "ok");
  const Clock::time_point wholeStart = Clock::now();
  const uint64_t whole = Zstd(next, 23, threads);
  std::printf("  %-14s %11llu %10s %10s %10s %8.2f\n", "whole-zstd", (unsigned long long)whole, "",
              "", "", Seconds(wholeStart));
  for (const bool x86 : {false, true}) {
    const Clock::time_point start = Clock::now();
    Result<DeltaStreams> streams =
        BuildDelta(old, next, DeltaOptions{threads, kDeltaSegmentSize, x86});
    const double buildSeconds = Seconds(start);
    if (!streams.ok()) {
      std::printf("  %-14s failed: %d\n", x86 ? "delta-x86" : "delta", int(streams.status()));
      continue;
    }
    if (x86 && streams->transform == kTransformNone) continue;
    const uint64_t control = Zstd(streams->control, 20, threads);
    const Bytes runs = JoinedDiffRuns(*streams);
    const uint64_t diff = Zstd(runs, 23, threads);
    const uint64_t extra = Zstd(streams->extra, 23, threads);
    const uint64_t total = control + diff + extra;
    std::printf("  %-14s %11llu %10llu %10llu %10llu %8.2f %8s\n", x86 ? "delta-x86" : "delta",
                (unsigned long long)total, (unsigned long long)control, (unsigned long long)diff,
                (unsigned long long)extra, buildSeconds,
                Applies(old, next, *streams) ? "yes" : "NO");
    const char* w[3] = {};
    const Clock::time_point codecStart = Clock::now();
    const uint64_t bestControl = Best(streams->control, 20, threads, w[0]);
    const uint64_t bestDiff = Best(runs, 23, threads, w[1]);
    const uint64_t bestExtra = Best(streams->extra, 23, threads, w[2]);
    std::printf("  %-14s %11llu %7llu %-2s %7llu %-2s %7llu %-2s %8.2f\n", "  best codec",
                (unsigned long long)(bestControl + bestDiff + bestExtra + 0),
                (unsigned long long)bestControl, w[0], (unsigned long long)bestDiff, w[1],
                (unsigned long long)bestExtra, w[2], Seconds(codecStart));
  }
  if (!peers) return;
  for (const Peer& peer : kPeers) {
    const std::string out = "/tmp/delta_lab_peer.out";
    char command[4096];
    std::snprintf(command, sizeof command, peer.command, (dir + "/old").c_str(),
                  (dir + "/new").c_str(), out.c_str());
    const Clock::time_point start = Clock::now();
    const int rc = std::system((std::string(command) + " >/dev/null 2>&1").c_str());
    const double seconds = Seconds(start);
    std::printf("  %-14s %11zu %10s %10s %10s %8.2f %8s\n", peer.name,
                rc == 0 ? ReadAll(out).size() : size_t(0), "", "", "", seconds,
                rc == 0 ? "" : "failed");
  }
}

}  // namespace
}  // namespace tilv2

int main(int argc, char** argv) {
  unsigned threads = 1;
  bool peers = true;
  std::vector<std::string> pairs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      // Text that is not a number becomes 0, which the check after the loop answers with the usage
      // text.
      threads = unsigned(std::atoi(argv[++i]));
    } else if (arg == "--no-peers") {
      peers = false;
    } else {
      pairs.push_back(arg);
    }
  }
  if (pairs.empty() || threads == 0) {
    std::fprintf(stderr, "usage: delta_lab [--threads N] [--no-peers] PAIRDIR...\n");
    return 2;
  }
  // Pairs run only after all arguments are parsed, so options may also follow the directories.
  for (const std::string& pair : pairs) tilv2::RunPair(pair, threads, peers);
  return 0;
}
