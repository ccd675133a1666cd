# Thin wrapper over the CMake presets and the bootstrap script.
.PHONY: test demo build bootstrap bench fuzz clean

test:
	bash scripts/test-all.sh

demo:
	bash scripts/demo.sh

build: bootstrap
	cmake --preset native && cmake --build --preset native -j$$(nproc)
	cmake --preset win32 && cmake --build --preset win32 -j$$(nproc)

bootstrap:
	bash scripts/bootstrap.sh

# make bench [BENCH_LARGE=1|1g] [BENCH_RUNS=N] [BENCH_HDIFFPATCH=DIR]: the patch benchmark
# (bench/run.sh); writes docs/performance.md. BENCH_LARGE adds the generated 1 GiB (and 4.5 GiB)
# pairs; BENCH_RUNS is the number of apply runs whose median is reported; BENCH_HDIFFPATCH is the
# folder of HDiffPatch's hdiffz and hpatchz (without it that peer is left out).
BENCH_LARGE ?=
BENCH_RUNS ?= 3
export BENCH_HDIFFPATCH
bench: bootstrap
	cmake --preset native-release && cmake --build --preset native-release -j$$(nproc)
	cmake --preset win32 && cmake --build --preset win32 -j$$(nproc)
	BENCH_LARGE='$(BENCH_LARGE)' BENCH_RUNS='$(BENCH_RUNS)' bash bench/run.sh

# The fuzz targets for FUZZ_SECONDS each (default 300), two at a time.
fuzz: bootstrap
	FUZZ_SECONDS=$${FUZZ_SECONDS:-300} bash scripts/fuzz.sh

clean:
	rm -rf build
