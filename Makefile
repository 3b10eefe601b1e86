# Two entry points: `make run` and `make test` do every set-up step themselves.
# ARCH=arm64 or ARCH=armhf builds for a board instead of this machine (tree
# build-ARCH, cmake/toolchain/ARCH.cmake): `make deb ARCH=arm64`.
# Only an ARCH on make's command line counts: some environments export one
# for tools of their own (ARCH=x86_64), which names no board.
BOARDS = arm64 armhf
ifeq ($(origin ARCH),command line)
ifneq ($(ARCH),)
ifeq ($(filter $(ARCH),$(BOARDS)),)
$(error ARCH=$(ARCH): arm64 or armhf, or no ARCH for this machine)
endif
BUILD ?= build-$(ARCH)
ARCH_CMAKE_FLAGS = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain/$(ARCH).cmake
endif
endif
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=

.PHONY: all deps build run test check unit system clean lint bench bench-quick asan tsan soak install uninstall deb fuzz fuzz-short \
	boards boards-test

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/Makefile: CMakeLists.txt
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) $(ARCH_CMAKE_FLAGS)

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) $(ARCH_CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/demo

# The normal tree's tests, then the boards' (both cross trees built, their
# unit tests and daemons under qemu-user: `make boards-test`), then the same
# unit and system tests under AddressSanitizer + UndefinedBehaviorSanitizer,
# then the unit tests under ThreadSanitizer (every group runs threads of its
# own: HTTP workers against the caller, the overlay update thread, MQTT
# callbacks, detached command and reaper threads, lockstep sockets, the
# channel-output thread, the warning notifier, media player callbacks, the
# crash reporter's upload thread).  Last, every fuzz target for 6 s (clang,
# build-fuzz/).  Every pass runs; any failure fails the whole, and the end
# lists every test that failed in any pass.
# Each pass prints how long it took: CI's time is bounded.
# Each runner adds "tree: test" lines for what failed to $LYRD_FAILED_LIST.
FAILED_LIST = $(abspath $(BUILD))/failed-tests.txt
test: build
	@rc=0; t=$$(date +%s); list="$(FAILED_LIST)"; : >"$$list"; export LYRD_FAILED_LIST="$$list"; \
	pass() { label=$$1; shift; before=$$(wc -l <"$$list"); \
		if ! "$$@"; then rc=1; echo "make test: $$label FAILED"; \
			[ "$$(wc -l <"$$list")" -gt "$$before" ] || echo "$$label: failed without naming a test (see its output)" >>"$$list"; fi; \
		n=$$(date +%s); echo "make test: $$label took $$((n - t)) s"; t=$$n; }; \
	pass "tests of $(BUILD)" bash scripts/run-tests $(BUILD); \
	pass "boards pass" $(MAKE) --no-print-directory boards-test; \
	pass "AddressSanitizer pass" env LYRD_SANITIZED_SYSTEM=quick $(MAKE) --no-print-directory asan; \
	pass "ThreadSanitizer pass" $(MAKE) --no-print-directory tsan; \
	pass "fuzz pass" $(MAKE) --no-print-directory fuzz-short; \
	if [ $$rc -ne 0 ]; then echo "make test: these failed:"; sed 's/^/  /' "$$list"; \
	else echo "make test: every pass passed"; fi; \
	exit $$rc

# The rules the tree keeps that no compiler checks: every C++ file follows
# .clang-format (the files that differ are named), and every include of a
# folder of src/ is one its README's "May call:" list allows (file:line and
# the rule).  Both run; either failing fails lint.
lint: deps
	@rc=0; bash scripts/check-format || rc=1; python3 scripts/check-includes.py || rc=1; exit $$rc

# Only the normal tree's unit and system tests.
check: build
	@bash scripts/run-tests $(BUILD)

unit: build
	cd $(BUILD) && unshare -n sh -c 'ip link set lo up && exec ctest --output-on-failure -j $(JOBS) -E "^system_"'

system: build
	cd $(BUILD) && ctest --output-on-failure -R '^system_'

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target bench_all
	@bash scripts/run-bench $(BUILD)

# The figures a change to timing moves, in a few minutes: the whole show
# clean and through the lossy relay (12 s entries), the output thread's
# pacing and live input.  Same table and baseline marks as `make bench`.
bench-quick: build
	cmake --build $(BUILD) -j $(JOBS) --target bench_all
	@LYRD_BENCH_SHOW_RUNS=clean,relay LYRD_BENCH_SHOW_SECONDS=12 LYRD_BENCH_PACING_SECONDS=20 \
		LYRD_BENCH_INPUT_SECONDS=5 bash scripts/run-bench $(BUILD) bench_show bench_channelout_pacing bench_channelinput

# Not part of `make test`: the fortnight of show nights with its faults, all
# 14 nights (FORTNIGHT_NIGHTS=, about 25 s a night; make test plays 10), then
# the long run of a looping show: 30 minutes by default, SOAK_MINUTES= to shorten.
FORTNIGHT_NIGHTS ?= 14
soak: build
	cd $(BUILD) && LYRD_FORTNIGHT_NIGHTS=$(FORTNIGHT_NIGHTS) ctest -V -R '^system_test_fortnight$$'
	@python3 scripts/soak.py $(BUILD)

# Sanitizer trees take the caller's cmake flags but not -Werror: the
# instrumentation changes what the optimiser can prove, and GCC then warns
# about code that is clean in the normal tree, which -Werror already governs.
SAN_CMAKE_FLAGS = $(filter-out -DLYRD_SANITIZE=% -DLYRD_WERROR=%,$(CMAKE_FLAGS)) -DLYRD_WERROR=OFF

asan: deps
	cmake -S . -B build-asan $(SAN_CMAKE_FLAGS) -DLYRD_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	@bash scripts/run-tests build-asan all

tsan: deps
	cmake -S . -B build-tsan $(SAN_CMAKE_FLAGS) -DLYRD_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	@bash scripts/run-tests build-tsan unit

# Install directory (the daemon finds its files relative to <PREFIX>/src/lyrd),
# media directory (default /home/lyr/media, or the one a previous install
# recorded) and systemd unit folder; DESTDIR stages the whole tree.
PREFIX ?= /opt/lyrd
MEDIA_DIR ?=
UNIT_DIR ?= /etc/systemd/system
DESTDIR ?=

install: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS) --target lyrd
	DESTDIR="$(DESTDIR)" LYRD_MEDIA_DIR="$(MEDIA_DIR)" LYRD_SYSTEMD_UNIT_DIR="$(UNIT_DIR)" \
		cmake --install $(BUILD) --prefix "$(PREFIX)"

# Removes what install put in place (same PREFIX, UNIT_DIR and DESTDIR); the
# media directory stays.
uninstall:
	rm -f "$(DESTDIR)$(PREFIX)/src/lyrd" "$(DESTDIR)$(PREFIX)/www/media_root.txt" \
		"$(DESTDIR)$(PREFIX)/scripts/get_uuid" "$(DESTDIR)$(UNIT_DIR)/lyrd.service"
	cd www && find . -type f | while read -r f; do rm -f "$(DESTDIR)$(PREFIX)/www/$$f"; done
	-cd www && find . -mindepth 1 -type d | sort -r | while read -r d; do rmdir "$(DESTDIR)$(PREFIX)/www/$$d" 2>/dev/null; done
	-rmdir "$(DESTDIR)$(PREFIX)/src" "$(DESTDIR)$(PREFIX)/www" "$(DESTDIR)$(PREFIX)/scripts" "$(DESTDIR)$(PREFIX)" 2>/dev/null

# Debian package lyrd_<version>_<arch>.deb in $(BUILD)/, made by CPack from
# this build tree (cmake/Package.cmake); DEB_VERSION= overrides the version
# taken from the source tree.
DEB_VERSION ?=

deb: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS) --target lyrd
	cd $(BUILD) && cpack -G DEB $(if $(DEB_VERSION),-D CPACK_DEBIAN_PACKAGE_VERSION=$(DEB_VERSION) -D CPACK_PACKAGE_VERSION=$(DEB_VERSION))

# The boards' trees (build-arm64, build-armhf) and their tests under
# qemu-user: the armhf tree builds and runs every unit test (a 32-bit board
# with an unsigned char: what differs most from this machine), both run the
# boards' system test (tests/system/test_boards.py) with their own daemon.
# The arm64 tree builds only the daemon: its unit tests would find what the
# armhf ones find (qemu on this machine does not reorder memory as an arm64
# core does), for minutes more of make test.  BOARDS= narrows the boards,
# BOARD_UNIT_TESTS= names those whose unit tests run.
BOARD_UNIT_TESTS ?= armhf
BOARD_CMAKE_FLAGS = $(filter-out -DLYRD_SANITIZE=% -DCMAKE_TOOLCHAIN_FILE=%,$(CMAKE_FLAGS))
boards: deps
	@for a in $(BOARDS); do \
		cmake -S . -B build-$$a $(BOARD_CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain/$$a.cmake >/dev/null && \
		cmake --build build-$$a -j $(JOBS) $$(case " $(BOARD_UNIT_TESTS) " in *" $$a "*) ;; *) echo --target lyrd ;; esac) || exit 1; \
	done

boards-test: boards
	@rc=0; for a in $(BOARDS); do \
		case " $(BOARD_UNIT_TESTS) " in *" $$a "*) what=all ;; *) what=system ;; esac; \
		bash scripts/run-tests build-$$a $$what || rc=1; \
	done; exit $$rc

# Each fuzz target for FUZZ_SECONDS in a private namespace (clang, build-fuzz/).
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/run-fuzz

fuzz-short: deps
	@FUZZ_SECONDS=6 bash scripts/run-fuzz

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz $(BOARDS:%=build-%)
