#!/usr/bin/env bash
# check_library_shape.sh LIBRARY EXPORT_MAP "SONAME;SONAME;SONAME" HOST_HEADER
set -u
lib=$1 map=$2 sonames=$3 host_header=$4
fail=0

# 1. Defined dynamic symbols are exactly the export list.
expected=$(sed -n '/global:/,/local:/p' "$map" | grep -oE '^[[:space:]]*[a-z_]+;' | tr -d ' ;' | sort)
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /[TtWwDdBbRrVvi]/ {print $3}' | sort)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from $map:"
  diff <(echo "$expected") <(echo "$actual")
  fail=1
fi

# 2. The device libraries among the dependencies are exactly the three sonames:
#    every dependency is either one of them or a system library.
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
device=$(echo "$needed" | grep -vE '^(libglib-2\.0|libgobject-2\.0|libdbus-glib-1|libdbus-1|libstdc\+\+|libm|libgcc_s|libc|libasan|libubsan|libpthread|libdl)\.so' || true)
want=$(echo "$sonames" | tr ';' '\n' | sort)
if [ "$device" != "$want" ]; then
  echo "device dependencies differ:"
  diff <(echo "$want") <(echo "$device")
  fail=1
fi

# 3. The library is never unloaded (dbus-glib's types cannot be registered twice).
if ! readelf -d "$lib" | grep -q 'Flags:.*NODELETE'; then
  echo "library is not linked with -z nodelete"
  fail=1
fi

# 4. The host functions are left undefined, for the loading process to supply.
undefined=$(nm -D --undefined-only "$lib" | awk '{print $2}')
host=$(grep -oE '^[A-Za-z_]+[ *]+[a-z_]+\(' "$host_header" | grep -oE '[a-z_]+\($' | tr -d '(')
[ -n "$host" ] || { echo "no host functions found in $host_header"; fail=1; }
for f in $host; do
  if ! echo "$undefined" | grep -qx "$f"; then
    echo "host function $f is not an undefined symbol of the library"
    fail=1
  fi
done

[ $fail -eq 0 ] && echo "library shape ok"
exit $fail
