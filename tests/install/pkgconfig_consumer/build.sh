#!/bin/sh
# A program built against an installed Orvanel through pkg-config, with the
# one command a user types (PKG_CONFIG_PATH names the prefix's
# lib/pkgconfig when it is not a standard one):
#
#   c++ -std=c++17 removal_digest.cpp $(pkg-config --cflags --libs orvanel) -o removal_digest
#
# Usage: build.sh SOURCE OUTPUT (CXX, CXXFLAGS and LDFLAGS are honoured).
set -eu
${CXX:-c++} -std=c++17 ${CXXFLAGS:-} "$1" $(pkg-config --cflags --libs orvanel) ${LDFLAGS:-} -o "$2"
