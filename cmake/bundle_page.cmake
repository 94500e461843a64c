# Bundles one of the dashboard's script modules and all it imports into one script (an IIFE, no
# module left at run time) with esbuild, for the page to carry inline. The bundle must stand in an
# HTML <script> element and in the page's template as it is: a text that could end or escape the
# element ("</script", "<script", "<!--") or that the template would take for a placeholder ("{{")
# fails the build, naming it. Run as:
#   cmake -DESBUILD=... -DROOT=... -DENTRY=... -DOUTPUT=... -P bundle_page.cmake
# ENTRY relative to ROOT, the source tree, so that the bundle names its modules the same wherever
# it is built. With -DNAME=..., OUTPUT is instead a script line that declares NAME as the bundle's
# text, one string literal (how the page carries its rows worker's source).
cmake_minimum_required(VERSION 3.25)
set(charset utf8)
if(DEFINED NAME)
  set(charset ascii)
endif()
execute_process(
  COMMAND "${ESBUILD}" "${ENTRY}" --bundle --format=iife --charset=${charset} --legal-comments=none
          --log-level=warning "--outfile=${OUTPUT}.tmp"
  WORKING_DIRECTORY "${ROOT}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "esbuild could not bundle ${ENTRY}")
endif()
file(READ "${OUTPUT}.tmp" text)
string(TOLOWER "${text}" lower)
foreach(bad "</script" "<script" "<!--" "{{")
  string(FIND "${lower}" "${bad}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the bundle of ${ENTRY} holds \"${bad}\", which cannot stand inline in the "
                        "page: write it otherwise in the source (\"<\\/script\", \"{ {\")")
  endif()
endforeach()
if(DEFINED NAME)
  # Only what ends or breaks a string literal is escaped (the bundle is ASCII: no line separator in
  # it); the checks above hold for the literal too.
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  file(WRITE "${OUTPUT}.tmp" "const ${NAME} = \"${text}\";\n")
endif()
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
