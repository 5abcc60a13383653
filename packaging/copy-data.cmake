# SPDX-License-Identifier: MIT
# Puts the window's data beside the programs in the build tree: the sample
# pictures always, the optional skin and pointer pictures when data/ in the
# source tree has them. Run as cmake -DSOURCE=... -DDESTINATION=... -P.
file(REMOVE_RECURSE ${DESTINATION}/Samples)
file(COPY ${SOURCE}/Samples DESTINATION ${DESTINATION})
foreach(optional x/o.cjs HAND-M.CUR drag.ico)
  if(EXISTS ${SOURCE}/data/${optional})
    get_filename_component(folder ${DESTINATION}/${optional} DIRECTORY)
    file(COPY ${SOURCE}/data/${optional} DESTINATION ${folder})
  endif()
endforeach()
