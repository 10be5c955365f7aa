# Packing step of the carried runtime (cmake -P): strips a build of
# cropctlbasic into OUT_DIR/cropctlbasic, checks it is what a controller runs
# (at most 4 MiB, with its plain version marker and event log text; for a
# controller a 32-bit little-endian ARM EABI5 executable, hard-float) and
# writes OUT_DIR/manifest.json.
# Inputs: IN (the program), STRIP (the strip tool for it), OUT_DIR,
# SOURCE_DIR (the checkout, for the source revision), MACHINE: "arm" (the
# default) or "x86_64" for the native build a simulation build carries.
set(limit 4194304)
file(MAKE_DIRECTORY "${OUT_DIR}")
set(tmp "${OUT_DIR}/cropctlbasic.tmp")
execute_process(COMMAND "${STRIP}" -o "${tmp}" "${IN}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "carried runtime: stripping ${IN} failed")
endif()

file(SIZE "${tmp}" size)
if(size GREATER limit)
  file(REMOVE "${tmp}")
  message(FATAL_ERROR "carried runtime: cropctlbasic is ${size} bytes, over the ${limit} limit")
endif()

if(NOT MACHINE)
  set(MACHINE arm)
endif()
file(READ "${tmp}" head LIMIT 64 HEX)
string(SUBSTRING "${head}" 0 12 ident)
string(SUBSTRING "${head}" 32 4 type)
string(SUBSTRING "${head}" 36 4 machine)
if(MACHINE STREQUAL "arm")
  # ELF header: magic, class 1 (32-bit), data 1 (little-endian), type 2 or 3,
  # machine 40 (ARM), flags 0x05000000 (EABI5) with 0x400 (hard-float ABI).
  set(want_ident 7f454c460101)
  set(want_machine 2800)
elseif(MACHINE STREQUAL "x86_64")
  # Class 2 (64-bit), data 1, type 2 or 3, machine 62 (x86-64).
  set(want_ident 7f454c460201)
  set(want_machine 3e00)
else()
  message(FATAL_ERROR "carried runtime: no packing for machine ${MACHINE}")
endif()
if(NOT ident STREQUAL want_ident OR NOT (type STREQUAL "0200" OR type STREQUAL "0300")
   OR NOT machine STREQUAL want_machine)
  message(FATAL_ERROR "carried runtime: not a little-endian ${MACHINE} executable (${ident} ${type} ${machine})")
endif()
if(MACHINE STREQUAL "arm")
  string(SUBSTRING "${head}" 72 8 flags)
  string(SUBSTRING "${flags}" 6 2 eabi)
  string(SUBSTRING "${flags}" 2 2 float_byte)
  math(EXPR hard "0x${float_byte} & 0x04")
  if(NOT eabi STREQUAL "05" OR hard EQUAL 0)
    message(FATAL_ERROR "carried runtime: not ARM EABI5 hard-float (flags ${flags})")
  endif()
endif()

# The texts the updater and the web pages search for, plain in the file.
file(STRINGS "${tmp}" markers REGEX "PLC_VER=[0-9][0-9A-Za-z.]*")
list(GET markers 0 marker)
string(REGEX MATCH "PLC_VER=([0-9][0-9A-Za-z.]*)" _ "${marker}")
set(version "${CMAKE_MATCH_1}")
file(READ "${tmp}" bytes HEX)
string(HEX "PLC_VER=${version}" marker_hex)
string(FIND "${bytes}" "${marker_hex}00" at)
if(version STREQUAL "" OR at EQUAL -1)
  message(FATAL_ERROR "carried runtime: no PLC_VER marker ending in a zero byte")
endif()
string(HEX "CREATE TABLE IF NOT EXISTS AuditEvent" audit_hex)
string(FIND "${bytes}" "${audit_hex}" audit_at)
if(audit_at EQUAL -1)
  set(audit false)
else()
  set(audit true)
endif()

# The string table is scrambled: its texts must not appear plain.
foreach(plain "/var/www/KELVA/test.db" "RUNTIME_START")
  string(HEX "${plain}" plain_hex)
  string(FIND "${bytes}" "${plain_hex}" plain_at)
  if(NOT plain_at EQUAL -1)
    message(FATAL_ERROR "carried runtime: \"${plain}\" is plain in the program file")
  endif()
endforeach()

file(SHA256 "${tmp}" sha256)
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
set(source_line "")
if(rc EQUAL 0 AND revision MATCHES "^[0-9a-f]+$")
  string(SUBSTRING "${revision}" 0 7 revision)
  set(source_line ",\n  \"source\": \"${revision}\"")
endif()

set(manifest "{\n  \"version\": \"${version}\",\n  \"sha256\": \"${sha256}\",\n  \"size\": ${size},\n  \"audit\": ${audit}${source_line}\n}\n")
file(RENAME "${tmp}" "${OUT_DIR}/cropctlbasic")
set(old "")
if(EXISTS "${OUT_DIR}/manifest.json")
  file(READ "${OUT_DIR}/manifest.json" old)
endif()
if(NOT old STREQUAL manifest)
  file(WRITE "${OUT_DIR}/manifest.json" "${manifest}")
endif()
message(STATUS "carried runtime: cropctlbasic ${version}, ${size} bytes, sha256 ${sha256}")
