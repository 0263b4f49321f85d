# What `cmake --install` puts in place, and the Debian package CPack makes of it.
#
#   bin/kestrune, bin/kestrune-feed
#   share/man/man1/kestrune.1.gz, kestrune-feed.1.gz
#   share/doc/kestrune/kestrune.toml              the commented example configuration
#   share/bash-completion/completions/kestrune, kestrune-feed
#   zsh: _kestrune and _kestrune-feed in KESTRUNE_ZSH_COMPLETION_DIR
include(GNUInstallDirs)

# zsh looks in vendor-completions for the system's packages, in site-functions for local ones.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(zsh_dir_default ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
else()
  set(zsh_dir_default ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
set(KESTRUNE_ZSH_COMPLETION_DIR ${zsh_dir_default} CACHE STRING
    "Where the zsh completions are installed, below the prefix")

install(TARGETS kestrune kestrune-feed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages go in compressed, as the system's own are.
find_program(GZIP gzip REQUIRED)
set(man_pages "")
foreach(page kestrune.1 kestrune-feed.1)
  set(source ${PROJECT_SOURCE_DIR}/doc/man/${page})
  set(packed ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${packed}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
                     COMMAND ${GZIP} -9nc ${source} > ${packed}
                     DEPENDS ${source} VERBATIM)
  list(APPEND man_pages ${packed})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES examples/kestrune.toml DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES completions/kestrune.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kestrune)
install(FILES completions/kestrune-feed.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kestrune-feed)
install(FILES completions/_kestrune completions/_kestrune-feed
        DESTINATION ${KESTRUNE_ZSH_COMPLETION_DIR})

# The Debian package (scripts/package): kestrune_{version}_{arch}.deb, its dependencies worked
# out by dpkg-shlibdeps from the libraries the programs link.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VENDOR "Kestrune developers")
set(CPACK_PACKAGE_CONTACT "Kestrune developers <kestrune@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "real-time trading alerts in a terminal")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Kestrune shows trading alerts from a RabbitMQ broker or a WebSocket alert server in a\n"
       "terminal, newest first, coloured by kind and quality tier. The package also holds\n"
       "kestrune-feed, a made-up alert source for trying it out.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS rabbitmq-server)
include(CPack)
