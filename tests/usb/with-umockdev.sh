#!/usr/bin/env bash
# Runs a test program under umockdev's preload. The preload comes before a
# sanitizer runtime in the library list, which AddressSanitizer would
# otherwise refuse; what umockdev and GLib keep until the process ends is not
# reported as a leak.
here=$(cd "$(dirname "$0")" && pwd)
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp"
exec umockdev-wrapper "$@"
