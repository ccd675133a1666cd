/* A stand-in for osslsigncode in the Windows tool's test: prints each argument it was given on
   a line of its own, between brackets, and exits with 3, so that the release tool's run of
   its signer (program lookup on PATH, argument quoting, output capture, exit code) shows. */
#include <stdio.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) printf("[%s]\n", argv[i]);
  fputs("stand-in signer: not signing\n", stderr);
  return 3;
}
