#!/bin/sh
# Every case in ctest's listing goes by a name, not by a parameter's index or
# its bytes: a parameterised suite needs a name generator, and its discovery
# NO_PRETTY_VALUES. usage: test_names.sh CTEST BUILD_DIR
ctest=$1 build=$2
listing=$(cd "$build" && "$ctest" -N) || { echo "FAIL: ctest -N failed"; exit 1; }
unreadable=$(printf '%s\n' "$listing" | grep -E '^ *Test +#[0-9]+: ' | grep -E 'GetParam|/[0-9]+$')
if [ -n "$unreadable" ]; then
    echo "FAIL: cases without a readable name:"
    printf '%s\n' "$unreadable"
    exit 1
fi
echo "$(printf '%s\n' "$listing" | grep -cE '^ *Test +#') cases, each with a name"
