# The release tarball of the sources: cmake -P with SRC (the checkout),
# REF (the commit or tag), NAME and OUT (the directory to write into).
# git archive stores every file with the commit's time and in the tree's
# sorted order, and the commit's id in its header; gzip -n leaves out its
# own name and time. So the same commit always gives the same bytes and the
# feed Makefile's PKG_HASH holds; any other commit gives other bytes.
# openwrt/ stays out: the feed carries its own Makefile.
set(tarball "${OUT}/${NAME}.tar.gz")
execute_process(
    COMMAND git -C "${SRC}" -c tar.umask=0022 -c core.autocrlf=false
            archive --format=tar "--prefix=${NAME}/" "${REF}" -- . ":(exclude)openwrt"
    COMMAND gzip -n -9
    OUTPUT_FILE "${tarball}.part"
    RESULTS_VARIABLE results)
foreach(rc IN LISTS results)
    if(NOT rc EQUAL 0)
        file(REMOVE "${tarball}.part")
        message(FATAL_ERROR "dist: git archive of '${REF}' in ${SRC} failed (${results})")
    endif()
endforeach()
file(RENAME "${tarball}.part" "${tarball}")
file(SHA256 "${tarball}" hash)
file(WRITE "${tarball}.sha256" "${hash}  ${NAME}.tar.gz\n")
message(STATUS "${tarball}\nPKG_VERSION:=${VERSION}\nPKG_HASH:=${hash}")
