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

bench: bootstrap
	cmake --preset native-release && cmake --build --preset native-release -j$$(nproc)
	bash bench/run.sh

# The fuzz targets for FUZZ_SECONDS each (default 300), two at a time.
fuzz: bootstrap
	FUZZ_SECONDS=$${FUZZ_SECONDS:-300} bash scripts/fuzz.sh

clean:
	rm -rf build
