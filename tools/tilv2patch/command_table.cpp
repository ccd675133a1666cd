// The commands of tilv2patch. A new command is one file with its Run function and one entry
// here.
#include "cli.h"

namespace tilv2::cli {

// Links each command word to the function that runs it and to the texts printed about it. Run
// looks its first argument up here and calls the entry's function with the rest, while the help
// and usage printers read the other fields of the same entry. The functions are declared outside
// the unnamed namespace because each is defined in a source file of its own and needs external
// linkage. They share one signature, CommandFunction, so a pointer to each fits the table. The
// table is constant, and other code reaches it through Commands().
int RunBuild(Arguments args, std::ostream& out, std::ostream& err);
// Expects PATCH and DIR; with one of them absent it returns kExitUsage. A patch that does not fit,
// or a damaged one, gives kExitFailed and leaves DIR as it was. A journal left in DIR by an
// interrupted run is dealt with before the new work; when that journal is damaged, the run ends
// with kRecoveryFailed and both the journal and the files stay as they are. A second run on an
// updated directory returns kExitOk and reports it as up to date. DIR may be a link to the
// installation.
int RunApply(Arguments args, std::ostream& out, std::ostream& err);
// Takes the same two arguments as RunApply but changes nothing in DIR, so a script can use its
// exit code to decide whether to apply. For the demo release of the tests it counts 3 patched, 0
// replaced, 2 added, 0 copied and 1 deleted. Both commands describe one JSON object, told apart by
// its "command" field. The apply help refers to the check help for the shared fields, so a new
// shared field is documented in the check entry and one that belongs to apply alone, such as
// "unchanged", in the apply entry.
int RunCheck(Arguments args, std::ostream& out, std::ostream& err);
// Needs a patch but no installation. A path that cannot be opened is kExitFailed and not
// kExitUsage, because the command line itself was well formed. Bare and packaged patches are both
// read, and the output says which it was; for a packaged one the patch data begins after the
// updater, so an updater of 4096 bytes gives a dataOffset of 4096. The known --json has to be
// taken out before RefuseOptions sees the arguments, otherwise 'show p --json --all' would name
// the wrong option.
int RunShow(Arguments args, std::ostream& out, std::ostream& err);
// The order of the parts is fixed: updater, patch data, 16-byte trailer. With an updater of 4096
// bytes and 1000 bytes of data, the data begins at 4096, the trailer at 5096, and the unsigned
// file ends at 5112. Signing comes last because the signature has to cover the patch data and the
// trailer. It is put after the trailer, so in a signed file the trailer is not the last 16 bytes,
// and code that looks for it has to allow for that.
int RunPackage(Arguments args, std::ostream& out, std::ostream& err);
// Reached as version, --version and -V, since Run turns the last two into the name "version";
// renaming the table entry without changing Run would make both end as unknown commands. It takes
// no arguments, so 'version extra' is a usage error. Each output line is a name, a space and a
// version, and the tests fix the order of the names: tilv2patch, patch, zstd, liblzma, zlib,
// libcrypto. The patch line carries kPatchFormatVersion.
int RunVersion(Arguments args, std::ostream& out, std::ostream& err);

namespace {

// Entries are listed in help and in the unknown-command message in this order, and a test compares
// that message, so a new or moved entry changes the test too. The fields are positional: name,
// usage, summary, help, run. The first four have one type, so swapping two of them still compiles.
// Printed lines must stay within 80 columns: a summary is indented by 6, which leaves it 74, and
// the first usage line of build follows 24 characters, which leaves it 56. Help texts end without
// a line break because PrintCommandHelp adds it.
constexpr Command kCommands[] = {
    {"build",
     "[--old DIR[=NAME]]... [OLD_DIR] NEW_DIR\n"
     "        -o PATCH [options]",
     "build one patch that turns any of the old build trees into the new one",
     "Compares every old build tree (OLD_DIR, and each --old DIR) with NEW_DIR and\n"
     "writes one patch that updates any of them. For each file of the new build it\n"
     "carries a binary delta from each distinct old content (old builds that share a\n"
     "content share its delta), a reference to an installed file that already holds\n"
     "the new content (moved, renamed or copied files cost a few bytes), or the whole\n"
     "new content (zstd-compressed). Before it reports success it rebuilds every new\n"
     "file from every old tree and checks its hash. Before any work it refuses\n"
     "(exit 2) a PATCH that is a tree or lies inside one (also through links, '..' or\n"
     "a hard link, and for PATCH.partial and PATCH.blocks.partial, which it writes\n"
     "beside PATCH), a PATCH that is a directory or exists already (unless --force),\n"
     "the same tree given twice or one inside another, and two builds under one name;\n"
     "an old tree that holds the new build byte for byte is refused with exit 1\n"
     "(unless --allow-empty). Files named like its outputs (*.tlp, *.patch, *.partial)\n"
     "in a tree are named in a warning: they would ship as game content.\n"
     "-o PATCH                the file to write; '-o -' writes the verified patch to\n"
     "                        standard output (it waits in the temporary directory,\n"
     "                        TMPDIR, until then; the summary goes to standard error)\n"
     "--force                 replace PATCH when it exists (it is kept otherwise)\n"
     "--allow-empty           build even when an old tree equals the new one\n"
     "--exclude GLOB          leave out of every tree what GLOB matches (repeatable;\n"
     "                        the summary counts it per tree): files not part of the\n"
     "                        release, such as logs, saves or build droppings. GLOB is\n"
     "                        matched against the path from the tree's root with '/'\n"
     "                        between names: '*' is any run of characters within a\n"
     "                        name, '?' one character, '**' any number of whole names\n"
     "                        ('a/**/b' matches 'a/b' and 'a/x/y/b'). Without a '/' it\n"
     "                        is matched against the name alone, at any depth\n"
     "                        ('*.log'); with one, against the whole path\n"
     "                        ('TLData/Saves/*'; a leading '/' changes nothing). Case\n"
     "                        counts. A directory it matches is left out with\n"
     "                        everything below it ('logs' and 'logs/**' both do). A\n"
     "                        directory whose files only are left out ('logs/*',\n"
     "                        '*.log') stays in the patch, made empty where it is\n"
     "                        missing: the game may write there, and a patch without\n"
     "                        it would remove it from installations that have it.\n"
     "--old DIR[=NAME]        another old build tree; NAME is shown by 'show'\n"
     "                        (default: the ProductVersion of its TLBin/tilv2.exe,\n"
     "                        else the folder name)\n"
     "--old-name NAME         the name of OLD_DIR\n"
     "--new-name NAME         the name of NEW_DIR\n"
     "--fallback PATH         also carry PATH's whole content, so that the patch\n"
     "                        replaces it whatever an installation holds there\n"
     "                        (repeatable)\n"
     "--fallback-all-changed  the same for every file the patch changes\n"
     "--threads N             worker threads (default: all cores); the output is the\n"
     "                        same for any N\n"
     "--level N               zstd level 1-22 (default 19)\n"
     "--json                  print the outcome as one JSON object (progress stays on\n"
     "                        stderr):\n"
     "  command, ok           \"build\", true\n"
     "  output, formatVersion the patch written, and its format version\n"
     "  newBuild, oldBuilds   {name, directory, files, bytes, excluded {files,\n"
     "                        directories}} of each tree (excluded: what --exclude\n"
     "                        left out of it)\n"
     "  exclude               [GLOB]: the --exclude patterns, in the order given\n"
     "  files                 {changed, deltas, copies, wholes, unchanged, deleted}\n"
     "  directories           {created, removed}\n"
     "  fallback              {files, bytes}: whole contents carried as fallbacks\n"
     "  bytes                 {old (all old builds), new, patch}\n"
     "  entries               [{path, op, newSize (files), recipes [{method, source,\n"
     "                        streamBytes (decoded size of its streams)}]}]\n"
     "  milliseconds          the time the build took\n"
     "  A failure gives {command, ok: false, error}.\n"
     "-q, --quiet             no progress and no summary: only errors are printed\n"
     "--no-progress           no progress line (the summary is printed)\n"
     "Ctrl-C, SIGTERM or a closed terminal stops the build: no patch is written (PATCH\n"
     "and its partial files are as they were) and the exit code is 1.",
     RunBuild},
    {"apply", "PATCH DIR [--json]", "apply a patch to an installed game directory",
     "Verifies everything first (patch checksums, the old content of every file it\n"
     "changes, free space), then stages new files beside their targets, commits them\n"
     "with a journal and removes backups. Any failure or Ctrl-C before the commit\n"
     "leaves DIR as it was; a run that was killed is finished or undone by the next\n"
     "run. PATCH may be bare patch data or a packaged updater. A PATCH that is a file\n"
     "of DIR which the patch writes or deletes is refused (exit 2; 'check' refuses it\n"
     "too).\n"
     "--json  print the outcome as one JSON object: the fields of 'check --json', and\n"
     "        unchanged  true when the run failed and DIR is as it was\n"
     "-q, --quiet    no progress and no report: only errors are printed\n"
     "--no-progress  no progress line (the report is printed)",
     RunApply},
    {"check", "PATCH DIR [--json]", "say what applying PATCH to DIR would do, changing nothing",
     "Runs the verification of 'apply' only: patch checksums and the content of every\n"
     "file the patch would change. Prints, per file, how it would be made (a delta\n"
     "from which file, a copy of which file, the whole content) or which file holds\n"
     "content no old build had; a folder it writes in (DIR itself for the lock)\n"
     "that the system says is not writable is named as apply would meet it. Exit\n"
     "code 0 when the patch would apply.\n"
     "--json  print the outcome as one JSON object instead:\n"
     "        command      \"check\" (or \"apply\")\n"
     "        ok           true when the patch would apply (was applied)\n"
     "        status       {name, value, description}: the engine's status (value 0 is\n"
     "                     kOk)\n"
     "        message      what went wrong, as the text output says it, or null\n"
     "        failedPath   the file a failure concerns, or null\n"
     "        reason       what the system said when a file operation failed, or null:\n"
     "                     {operation, path, target (a rename's new name, or null),\n"
     "                     code (errno or Windows error), codeKind (\"errno\", \"win32\",\n"
     "                     \"none\"), text (the system's message)}\n"
     "        changes      {patched, replaced, added, copied, deleted, keptUnknown,\n"
     "                     alreadyNew, directoriesCreated, directoriesRemoved,\n"
     "                     directoriesKept}: counts\n"
     "        actions      [{path, action}]: how each file is made or why it cannot be\n"
     "        installation {build, namedBy, newBuild, filesRead, filesMatching,\n"
     "                     differing [{path, found}]}: how far DIR holds a build the\n"
     "                     patch knows (the files the patch reads); always for check,\n"
     "                     for apply when the patch does not fit DIR, else null. build\n"
     "                     is named by the version of TLBin/tilv2.exe or is the\n"
     "                     patch's only old build (else null); newBuild is true when\n"
     "                     DIR holds the new build already (build names it)\n"
     "        recovered    \"finished\" or \"undone\" when an interrupted run was met, or\n"
     "                     null\n"
     "        notes        [text]: remarks for a log\n"
     "        A failure before the run (an unreadable PATCH, DIR not a directory)\n"
     "        gives {command, ok: false, error}.\n"
     "-q, --quiet    no progress and no report: only errors are printed\n"
     "--no-progress  no progress line (the report is printed)",
     RunCheck},
    {"show", "PATCH [--json]", "list what a patch holds",
     "Prints the header, the builds the patch updates, and every manifest entry:\n"
     "operation, path, the new and the known old contents, and the recipes with their\n"
     "streams. PATCH may be bare patch data or a packaged updater.\n"
     "--json  print it as one JSON object instead:\n"
     "        command, ok  \"show\", and true when every checksum holds\n"
     "        packaged, dataOffset  a packaged updater, and where its patch data\n"
     "                              begins\n"
     "        formatVersion, totalSize, patchId (data hash, hex), intact\n"
     "        manifest     {codec, storedSize, decodedSize}\n"
     "        newBuild, oldBuilds  the build the patch makes and those it updates\n"
     "        blocks       [{codec, storedSize, decodedSize}]\n"
     "        entries      [{op, path, fallback, new {size, xxh128} (files), old\n"
     "                     [{size, xxh128}], recipes [{method, source, sourceContent,\n"
     "                     streams [{role, size, block, extents}]}]}]\n"
     "        A content the patch only reads (an old content of a file, a delta's\n"
     "        source) has xxh128Prefix, the first 8 bytes of its XXH3-128, in place of\n"
     "        xxh128. A patch that cannot be read gives {command, ok: false, error}.",
     RunShow},
    {"package",
     "UPDATER PATCH_DATA -o OUTPUT [--force]\n"
     "        [--sign-cert CERT --sign-key KEY | --sign-pkcs12 FILE]\n"
     "        [--sign-password-file FILE] [--sign-timestamp URL]",
     "make the shipped updater: the updater, then the patch data and its trailer",
     "Writes OUTPUT as UPDATER (build/win32/updater.exe, which carries the patch\n"
     "library of the same build), then PATCH_DATA, then a 16-byte trailer: the data's\n"
     "length, its CRC-32, its offset (the updater's size) and \"DKNJ\". UPDATER must end\n"
     "exactly at its last section (link it with -s) and carry the patch library\n"
     "resource. PATCH_DATA must pass the checks the library makes before it changes\n"
     "anything (header, manifest, payload checksums), as the output of 'tilv2patch\n"
     "build' does. An UPDATER that is signed, or packaged already (it carries patch\n"
     "data and a trailer), is refused (exit 1), naming which. Refused before any work\n"
     "(exit 2): an OUTPUT (or OUTPUT.partial, OUTPUT.signed.partial) that is one of\n"
     "the input files, also through a link, and an OUTPUT that is a directory or\n"
     "exists already, unless --force.\n"
     "-o -     write the shipped file to standard output once it is complete (and\n"
     "         signed); it waits in the temporary directory (TMPDIR) until then\n"
     "--force  replace OUTPUT when it exists (it is kept otherwise)\n"
     "--sign-cert CERT --sign-key KEY\n"
     "                  sign OUTPUT with Authenticode (SHA-256) through osslsigncode,\n"
     "                  after the patch data and the trailer are in place: CERT is the\n"
     "                  certificate (PEM or DER, with its chain), KEY its private key;\n"
     "                  the signature then follows the trailer. UPDATER itself must be\n"
     "                  unsigned.\n"
     "--sign-pkcs12 FILE\n"
     "                  sign with the key and certificates of a PKCS#12 file (.p12,\n"
     "                  .pfx)\n"
     "--sign-password-file FILE\n"
     "                  the password of KEY or of the PKCS#12 file, read from FILE\n"
     "                  (its first line; an empty file for a PKCS#12 file without\n"
     "                  one). Without it, an encrypted KEY or a PKCS#12 file has its\n"
     "                  password asked once on the terminal, echo off; with no\n"
     "                  terminal (a pipe, a build job) the signing is refused. The\n"
     "                  password never goes on a command line.\n"
     "--sign-timestamp URL\n"
     "                  have the signature time-stamped by this RFC 3161 server, so\n"
     "                  that it stays valid after the certificate expires\n"
     "Check the result with: osslsigncode verify -CAfile CHAIN.pem -in OUTPUT",
     RunPackage},
    {"version", "", "print the versions of the tool, the patch format and the libraries",
     "Prints the tool's version, the patch format version it writes and reads, and the\n"
     "versions of zstd, liblzma, zlib and (natively) libcrypto it runs with, as the\n"
     "libraries report them. 'tilv2patch --version' is the same.",
     RunVersion},
};

}  // namespace

// The span takes its length from the array, so a new entry needs no count to be updated. It points
// at the table itself and not at a copy; the table lasts for the whole program, which is why Find
// can hand out a pointer to an entry after its loop has ended, and why the string views in it stay
// valid. Defined outside the unnamed namespace, since cli.cpp and the tests call it through cli.h.
std::span<const Command> Commands() { return kCommands; }

}  // namespace tilv2::cli
