// The commands of tilv2patch. A new command is one file with its Run function and one entry
// here.
#include "cli.h"

namespace tilv2::cli {

int RunBuild(Arguments args, std::ostream& out, std::ostream& err);
int RunApply(Arguments args, std::ostream& out, std::ostream& err);
int RunCheck(Arguments args, std::ostream& out, std::ostream& err);
int RunShow(Arguments args, std::ostream& out, std::ostream& err);
int RunPackage(Arguments args, std::ostream& out, std::ostream& err);

namespace {

constexpr Command kCommands[] = {
    {"build", "OLD_DIR NEW_DIR -o PATCH [--threads N] [--level N]",
     "build the patch data that turns the OLD_DIR tree into the NEW_DIR tree",
     "Compares the two build trees file by file and writes patch data holding, for every\n"
     "changed file, the smaller of a binary delta and the whole new file (zstd-compressed),\n"
     "plus added, deleted and created/removed directory entries. Before it reports success\n"
     "it rebuilds every new file from OLD_DIR and the written patch and checks its hash.\n"
     "--threads N   worker threads (default: all cores); the output is the same for any N\n"
     "--level N     zstd level 1-22 (default 19)",
     RunBuild},
    {"apply", "PATCH DIR", "apply a patch to an installed game directory",
     "Verifies everything first (patch checksums, the old content of every file it changes,\n"
     "free space), then stages new files beside their targets, commits them with a journal and\n"
     "removes backups. Any failure or Ctrl-C before the commit leaves DIR as it was; a run that\n"
     "was killed is finished or undone by the next run. PATCH may be bare patch data or a\n"
     "packaged updater.",
     RunApply},
    {"check", "PATCH DIR", "say what applying PATCH to DIR would do, changing nothing",
     "Runs the verification of 'apply' only: patch checksums and the content of every file\n"
     "the patch would change. Exit code 0 when the patch would apply.",
     RunCheck},
    {"show", "PATCH", "list what a patch holds",
     "Prints the header and every manifest entry: operation, path, sizes, hashes and payloads.\n"
     "PATCH may be bare patch data or a packaged updater.",
     RunShow},
    {"package", "UPDATER PATCH_DATA -o OUTPUT [--sign-cert CERT --sign-key KEY]",
     "make the shipped updater: the linked updater, then the patch data and its trailer",
     "Writes OUTPUT as UPDATER (build/win32/updater.exe, which carries the patch library of\n"
     "the same build), then PATCH_DATA, then a 16-byte trailer: the data's length, its CRC-32,\n"
     "its offset (the updater's size) and \"DKNJ\". UPDATER must end exactly at its last\n"
     "section (link it with -s) and carry the patch library resource. PATCH_DATA must pass the\n"
     "checks the library makes before it changes anything (header, manifest, payload\n"
     "checksums), as the output of 'tilv2patch build' does. OUTPUT must be a path other than\n"
     "the inputs.\n"
     "--sign-cert CERT  sign OUTPUT with Authenticode (SHA-256) through osslsigncode, after\n"
     "--sign-key KEY    the patch data and the trailer are in place: CERT is the certificate\n"
     "                  (PEM or DER, with its chain), KEY its private key; the signature then\n"
     "                  follows the trailer. UPDATER itself must be unsigned.\n"
     "--sign-password-file FILE  the password of KEY, read from FILE",
     RunPackage},
};

}  // namespace

std::span<const Command> Commands() { return kCommands; }

}  // namespace tilv2::cli
