# Bundles one of the dashboard's script modules and all it imports into one script (an IIFE, no
# module left at run time) with esbuild, for the page to carry inline. The bundle must stand in an
# HTML <script> element and in the page's template as it is: a text that could end or escape the
# element ("</script", "<script", "<!--") or that the template would take for a placeholder ("{{")
# fails the build, naming it. Run as:
#   cmake -DESBUILD=... -DROOT=... -DENTRY=... -DOUTPUT=... -P bundle_page.cmake
# ENTRY relative to ROOT, the source tree, so that the bundle names its modules the same wherever
# it is built.
cmake_minimum_required(VERSION 3.25)
execute_process(
  COMMAND "${ESBUILD}" "${ENTRY}" --bundle --format=iife --charset=utf8 --legal-comments=none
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
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
