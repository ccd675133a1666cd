// The journal of an interrupted run: the parser, then recovery over a tree where a run
// stopped part-way. The bytes are tried as they are and with their record CRCs set anew.
#include "engine/apply/patch_apply.h"
#include "engine/common/relative_path.h"
#include "fuzz_support.h"

using namespace tilv2;

namespace {

void Recover(const Bytes& journal) {
  MemoryFileSystem install;
  fuzz::InstallInterruptedRun(install);
  install.PutFile(std::string(kJournalName), journal);
  ApplyReport report;
  (void)RecoverInterruptedRun(install, report);
  // A journal that parses must come back the same through its writer.
  Result<Journal> parsed = ParseJournal(journal);
  if (!parsed.ok()) return;
  Bytes again = WriteJournalPlan(*parsed);
  if (parsed->committed) {
    const Bytes mark = WriteJournalCommitMark(parsed->patchId);
    again.insert(again.end(), mark.begin(), mark.end());
  }
  Result<Journal> reparsed = ParseJournal(again);
  if (!reparsed.ok() || !(*reparsed == *parsed)) fuzz::Broken("journal round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes bytes(data, data + size);
  Recover(bytes);
  Recover(fuzz::ResealJournal(bytes));
  return 0;
}
