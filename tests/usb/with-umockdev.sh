#!/usr/bin/env bash
# Runs a test program under umockdev's preload. The preload comes before a
# sanitizer runtime in the library list, which AddressSanitizer would
# otherwise refuse.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
exec umockdev-wrapper "$@"
