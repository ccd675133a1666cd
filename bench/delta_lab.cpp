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

#include "builder/delta_build.h"
#include "builder/zstd_compress.h"
#include "delta_apply.h"
#include "x86_transform.h"

namespace tilv2 {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class BytesSink final : public ByteSink {
 public:
  Status Write(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return Status::kOk;
  }
  Bytes bytes;
};

uint64_t Zstd(ByteView data, int windowLog, unsigned threads) {
  if (data.empty()) return 0;
  Result<Bytes> out = CompressZstd(data, {19, windowLog, threads});
  return out.ok() ? std::min<uint64_t>(out->size(), data.size()) : data.size();
}

bool Applies(ByteView old, ByteView next, const DeltaStreams& streams) {
  Bytes blob;
  PayloadRef refs[3];
  const Bytes* parts[3] = {&streams.control, &streams.diff, &streams.extra};
  for (int i = 0; i < 3; ++i) {
    refs[i].codec = Codec::kStored;
    refs[i].offset = blob.size();
    refs[i].storedSize = refs[i].decodedSize = parts[i]->size();
    blob.insert(blob.end(), parts[i]->begin(), parts[i]->end());
  }
  MemoryReadFile oldFile(old), data(blob);
  std::unique_ptr<X86Predictor> predictor;
  if (streams.transform == kTransformX86) {
    Result<PeLayout> oldLayout = ParsePeLayout(oldFile);
    Result<std::vector<X86Reference>> references = FindX86References(oldFile, *oldLayout);
    PeLayout newLayout;
    ByteReader reader(streams.newLayout);
    Result<std::vector<Equivalence>> equivalences =
        EquivalencesOfControl(streams.control, old.size(), next.size());
    if (!oldLayout.ok() || !references.ok() || !ReadPeLayout(reader, newLayout) ||
        !equivalences.ok()) {
      return false;
    }
    predictor = std::make_unique<X86Predictor>(*oldLayout, newLayout, std::move(*references),
                                               std::move(*equivalences));
  }
  PayloadReader control(data, refs[0]), diff(data, refs[1]), extra(data, refs[2]);
  BytesSink sink;
  return ApplyDelta(oldFile, control, diff, extra, next.size(), sink, {}, predictor.get()) ==
             Status::kOk &&
         sink.bytes == Bytes(next.begin(), next.end());
}

struct Peer {
  const char* name;
  const char* command;  // printf format: old, new, out
};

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
    if (x86 && streams->transform != kTransformX86) continue;
    const uint64_t control = Zstd(streams->control, 20, threads);
    const uint64_t diff = Zstd(streams->diff, 23, threads);
    const uint64_t extra = Zstd(streams->extra, 23, threads);
    const uint64_t total = control + diff + extra + streams->newLayout.size();
    std::printf("  %-14s %11llu %10llu %10llu %10llu %8.2f %8s\n", x86 ? "delta-x86" : "delta",
                (unsigned long long)total, (unsigned long long)control, (unsigned long long)diff,
                (unsigned long long)extra, buildSeconds,
                Applies(old, next, *streams) ? "yes" : "NO");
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
  for (const std::string& pair : pairs) tilv2::RunPair(pair, threads, peers);
  return 0;
}
