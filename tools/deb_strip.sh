#!/bin/sh
# The strip that cpack runs on the installed binary: symbols and debug sections (kept in the -dbgsym package),
# and the compiler's .comment and .note sections, as Debian's dh_strip removes them.
exec strip --strip-unneeded --remove-section=.comment --remove-section=.note "$@"
