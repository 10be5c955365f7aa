# The two commands of the project. Both set the machine up first.
.PHONY: all setup build test demo demo-down clean

all: build

setup:
	scripts/setup

build: setup
	cmake -S . -B build/main -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/main

# Builds everything and runs every test suite.
test: setup
	scripts/run-tests

# The simulated plant network with the updater.
demo: build
	scripts/demo

# Ends the demo's updater and takes its plant down.
demo-down:
	sim/kelva-sim --plant "$${KELVA_DEMO_PLANT:-demo}" down

clean:
	rm -rf build
