#!/usr/bin/env bash
# The layer check itself, on small trees: one in order passes, one with a
# module including a module above it fails naming the file, and a folder
# outside the order fails too.
set -u
check=$1
fixtures=$2
fail=0

if ! out=$(bash "$check" "$fixtures/in_order" 2>&1); then
  echo "in_order: a tree in order was refused:"; echo "$out"; fail=1
fi
if out=$(bash "$check" "$fixtures/back_arrow" 2>&1); then
  echo "back_arrow: a module including a module above it passed"; fail=1
elif ! grep -q 'catalog/product.cpp:#include "fiscal/product_tax.hpp"' <<<"$out"; then
  echo "back_arrow: the refusal does not name the include:"; echo "$out"; fail=1
fi
if out=$(bash "$check" "$fixtures/unplaced" 2>&1); then
  echo "unplaced: a folder outside the order passed"; fail=1
fi
[ "$fail" -eq 0 ] && echo "check-layers: 3 fixtures as expected"
exit "$fail"
