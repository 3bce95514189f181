#!/usr/bin/env bash
# check_library_shape.sh LIBRARY EXPORT_MAP "SONAME;SONAME;SONAME" HOST_HEADER \
#                        BUILD_DIR SOURCE_DIR C_COMPILER "GLIB_INCLUDE_DIR;..."
# CMAKE names the cmake that installs BUILD_DIR (default: cmake).
set -u
lib=$1 map=$2 sonames=$3 host_header=$4 build_dir=$5 source_dir=$6 cc=$7 glib_includes=$8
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
#    every dependency is either one of them or a system library the plugin
#    uses (not libm, which the C++ driver links by default). On 32-bit ARM
#    the stack protector's guard (__stack_chk_guard) is the dynamic loader's.
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
device=$(echo "$needed" | grep -vE '^(libglib-2\.0|libgobject-2\.0|libdbus-glib-1|libdbus-1|libstdc\+\+|libgcc_s|libc|libasan|libubsan|libpthread|libdl|ld-linux[-a-z0-9_]*)\.so' || true)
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

# 5. Installed into a root file system: the library without a RUNPATH or RPATH
#    into the build tree, the public header (compiling on its own) and the
#    pkg-config file that finds both.
root=$(mktemp -d "${TMPDIR:-/tmp}/qv-install-XXXXXX")
trap 'rm -rf "$root"' EXIT
trap 'exit 1' INT TERM HUP
prefix=/usr
if ! DESTDIR="$root" "${CMAKE:-cmake}" --install "$build_dir" --prefix "$prefix" >"$root/install.log" 2>&1; then
  echo "cmake --install failed:"
  cat "$root/install.log"
  exit 1
fi
pc=$(find "$root" -name quorvale-action.pc)
if [ -z "$pc" ]; then
  echo "no quorvale-action.pc installed"
  exit 1
fi
# A folder of the .pc file, in the root file system.
var() {
  local v
  v=$(pkg-config --define-variable=prefix="$root$prefix" --variable="$1" "$pc")
  case "$v" in "$root"/*) echo "$v" ;; *) echo "$root$v" ;; esac
}
installed="$(var plugindir)/$(basename "$lib")"
header="$(var includedir)/storage_tracker.h"
if [ ! -f "$installed" ]; then
  echo "the .pc file's plugindir has no $(basename "$lib"): $installed"
  fail=1
else
  paths=$(readelf -d "$installed" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  for p in $(echo "$paths" | tr ':' ' '); do
    case "$p" in
      "$build_dir"*|"$source_dir"*) echo "installed library has a run path into the build tree: $p"; fail=1 ;;
    esac
  done
fi
if [ ! -f "$header" ]; then
  echo "the .pc file's includedir has no storage_tracker.h: $header"
  fail=1
else
  includes=()
  for d in $(echo "$glib_includes" | tr ';' ' '); do includes+=(-I"$d"); done
  echo '#include <storage_tracker.h>' >"$root/use.c"
  if ! "$cc" -fsyntax-only -Wall -Werror -I"$(dirname "$header")" "${includes[@]}" "$root/use.c"; then
    echo "the installed storage_tracker.h does not compile on its own"
    fail=1
  fi
fi

# 6. The .pc file gives no library to link: the plugin is loaded, not linked.
if pkg-config --libs-only-l "$pc" 2>/dev/null | grep -q quorvale; then
  echo "the .pc file names the plugin as a library to link: $(pkg-config --libs "$pc")"
  fail=1
fi

# 7. Each install component alone: the plugin, the development files, the
#    bus policy.
for component in plugin:libquorvale_action.so development:storage_tracker.h,quorvale-action.pc \
                 policy:com.vexa.Streamer.conf; do
  name=${component%%:*} want=$(echo "${component#*:}" | tr ',' '\n' | sort)
  part="$root/component-$name"
  DESTDIR="$part" "${CMAKE:-cmake}" --install "$build_dir" --prefix "$prefix" --component "$name" \
    >"$root/install-$name.log" 2>&1
  got=$(find "$part" -type f -printf '%f\n' 2>/dev/null | sort)
  if [ "$got" != "$want" ]; then
    echo "install component $name gives:" $got "(want:" $want")"
    fail=1
  fi
done

[ $fail -eq 0 ] && echo "library shape ok"
exit $fail
