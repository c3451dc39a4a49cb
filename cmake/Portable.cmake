# The web engine's API generation: 4.1 (libsoup 3) on the systems the packages are built for; the
# portable image is built on an older base that has only 4.0 (libsoup 2) of the same engine
# release. The program uses no libsoup type, so its sources are the same for both.
if(RURURAV_PORTABLE)
    set(RURURAV_WEBKIT_API 4.0)
    if(RURURAV_BUILD_TESTS OR RURURAV_SANITIZE OR RURURAV_FUZZ)
        message(FATAL_ERROR "The portable build holds the program only: configure it with "
                            "-DRURURAV_BUILD_TESTS=OFF and neither sanitizers nor fuzzing")
    endif()
    # This compiler's C++ library is newer than the base's: every binary of ours carries its own
    # copy, kept out of its dynamic symbol table so that the web engine and the toolkit, which
    # link the host's, never bind to it (nor ours to theirs).
    add_link_options(-static-libstdc++ -Wl,--exclude-libs,ALL)
else()
    set(RURURAV_WEBKIT_API 4.1)
endif()

# rururav_portable_binaries(<target>...): in the portable build, each executable and module given
# gets what the statically linked C++ library needs of a newer C library than the base's.
function(rururav_portable_binaries)
    if(NOT RURURAV_PORTABLE)
        return()
    endif()
    foreach(target IN LISTS ARGN)
        if(TARGET ${target})
            target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/packaging/portable/glibc_compat.c)
        endif()
    endforeach()
endfunction()
