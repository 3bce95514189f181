#!/usr/bin/env bash
# check_hardening.sh LIBRARY [TOOL_PREFIX] [COMPILE_COMMANDS]
# The hardening of a built library, whatever its architecture: full RELRO
# (a GNU_RELRO segment and immediate binding), a non-executable stack, no
# text relocations, the stack protector in use, and the architecture's
# control-flow protection compiled in (x86-64: endbr64 for IBT; AArch64:
# pointer authentication and BTI; 32-bit ARM has none). TOOL_PREFIX names
# the target's binutils ("aarch64-linux-gnu-"). Fortified calls show in the
# library only where an object's size is known at the call; with the build's
# compile_commands.json every object of the library is checked for
# _FORTIFY_SOURCE, the stack protector and the format checks too. Prints one
# line per property and exits 1 if one is missing.
set -u
lib=$1 tools=${2:-} commands=${3:-}
readelf=${tools}readelf objdump=${tools}objdump
fail=0
say() { printf '  %-26s %s\n' "$1" "$2"; }
check() { # name, condition text, test status
  if [ "$3" -eq 0 ]; then say "$1" "yes ($2)"; else say "$1" "NO ($2)"; fail=1; fi
}

headers=$("$readelf" -W -h -l -d "$lib") || exit 1
machine=$(echo "$headers" | sed -n 's/^ *Machine: *//p')
echo "$lib: $machine"

echo "$headers" | grep -q 'GNU_RELRO'
check "relro" "GNU_RELRO segment" $?
echo "$headers" | grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW'
check "bind now" "BIND_NOW" $?
stack=$(echo "$headers" | awk '$1 == "GNU_STACK" {print $(NF-1)}')
[ -n "$stack" ] && [ "${stack#*E}" = "$stack" ]
check "non-executable stack" "GNU_STACK ${stack:-missing}" $?
! echo "$headers" | grep -q 'TEXTREL'
check "no text relocations" "no TEXTREL" $?

imports=$("$readelf" -W --dyn-syms "$lib" | awk '$7 == "UND" {sub(/@.*/, "", $8); print $8}' | sort -u)
echo "$imports" | grep -qx '__stack_chk_fail'
check "stack protector" "imports __stack_chk_fail" $?
fortified=$(echo "$imports" | grep -E '^__.*_chk$' | grep -vx '__stack_chk_fail' | tr '\n' ' ')
say "fortified calls" "${fortified:-none with a known object size}"

# The control-flow instructions, and the property note that turns the
# protection on for the whole library: the linker gives it only when every
# object has it, the C library's start files (crti.o, crtn.o) included.
code=$("$objdump" -d --no-show-raw-insn "$lib")
notes=$("$readelf" -W -n "$lib")
case "$machine" in
  *X86-64*) insn='endbr64' note='x86 feature: .*IBT' ;;
  *AArch64*) insn='paciasp|bti' note='AArch64 feature: .*(BTI|PAC)' ;;
  *) insn='' ;;
esac
if [ -n "$insn" ]; then
  # The first instruction of each exported function.
  exported=$("$readelf" -W --dyn-syms "$lib" | awk '$4 == "FUNC" && $7 != "UND" {sub(/@.*/, "", $8); print $8}' | sort -u)
  firsts=$(echo "$code" | awk 'want {print $2; want = 0} /^[0-9a-f]+ <[^>]+>:$/ {want = 1; printf "%s ", substr($2, 2, length($2) - 3)}')
  without=$(for f in $exported; do
              echo "$firsts" | awk -v f="$f" -v insn="^($insn)$" '$1 == f && $2 !~ insn {print f}'
            done | tr '\n' ' ')
  [ -n "$exported" ] && [ -z "$without" ]
  check "control flow" "${without:+not at }${without:-each of the $(echo "$exported" | wc -l) exported functions begins with $insn}" $?
  shown=$(echo "$notes" | grep -oE "$note" || true)
  say "control flow note" "${shown:-none (the C library start files have none)}"
else
  say "control flow" "none on this architecture"
fi

if [ -n "$commands" ]; then
  # The library's own objects: those of quorvale_core.
  missing=$(awk -v RS='},' '/quorvale_core\.dir/ && !/-D_FORTIFY_SOURCE=[23]/ {print "fortify"}
                           /quorvale_core\.dir/ && !/-fstack-protector-strong/ {print "stack protector"}
                           /quorvale_core\.dir/ && !/-Wformat-security/ {print "format security"}
                           /quorvale_core\.dir/ {n++} END {if (!n) print "no objects"}' "$commands" | sort -u | tr '\n' ' ')
  level=$(grep -o -- '-D_FORTIFY_SOURCE=[0-9]' "$commands" | sort -u | tr '\n' ' ')
  [ -z "$missing" ]
  check "compiled hardened" "${missing:-every object: ${level}-fstack-protector-strong -Wformat-security}" $?
fi

[ $fail -eq 0 ] && echo "hardening ok"
exit $fail
