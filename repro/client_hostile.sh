#!/bin/sh
# Builds and runs client_hostile.c against libvornclient's sources.
set -e
cd "$(dirname "$0")/.."
cc -O1 -g -std=gnu11 -Ilibvornclient/include -Ilibvornclient/testing -Ilibvornclient/src \
  repro/client_hostile.c libvornclient/src/*.c libvornclient/testing/page_writer.c \
  -o /tmp/client_hostile -lm -lpthread
/tmp/client_hostile "${1:-/tmp/vorn_hostile_page}"
