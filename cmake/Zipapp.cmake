# Packs a command of the Python package python/ancestrix into one file that any
# Python 3 runs with nothing else installed (python3 -m zipapp): the package's
# modules with its data (the class atlas, which the package reads with
# pkgutil.get_data, and the files that the package keeps beside its modules:
# ancestrix-view's page template, script and style), and the command's launcher
# as the archive's __main__.py.
# Run as:
#   cmake -DPYTHON=... -DPACKAGE=python/ancestrix -DDATA=registries/class-atlas.txt -DLAUNCHER=scripts/NAME
#         -DOUTPUT=build/NAME -P Zipapp.cmake
set(stage "${OUTPUT}.d")
file(REMOVE_RECURSE "${stage}")
# The modules in their folders, with the page's files beside them, without the
# caches that running from a checkout leaves.
file(COPY "${PACKAGE}/" DESTINATION "${stage}/ancestrix" FILES_MATCHING PATTERN "*.py" PATTERN "*.html"
  PATTERN "*.js" PATTERN "*.css")
file(COPY ${DATA} DESTINATION "${stage}/ancestrix")
configure_file("${LAUNCHER}" "${stage}/__main__.py" COPYONLY)
execute_process(COMMAND "${PYTHON}" -m zipapp "${stage}" -p "/usr/bin/python3" -o "${OUTPUT}.tmp"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "python3 -m zipapp failed for ${OUTPUT}")
endif()
file(REMOVE_RECURSE "${stage}")
file(CHMOD "${OUTPUT}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
