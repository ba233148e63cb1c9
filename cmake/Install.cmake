# Installing like any Linux desktop program: `cmake --install build --prefix PREFIX` puts
#   PREFIX/bin/quillora, PREFIX/bin/quillora-cli
#   PREFIX/share/applications/quillora.desktop            the application menu's launcher
#   PREFIX/share/icons/hicolor/NxN/apps/quillora.png      its icon, at the theme's usual sizes
# and lists them in build/install_manifest.txt, from which they are removed. The programs find
# nothing in the build or source tree at run time: they link the project's libraries statically,
# open system libraries by their library names, and keep their data in the user's XDG folders.
#
# Every rule belongs to one component (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME, set before any rule),
# so that the install test can install it elsewhere with --component without overwriting the
# manifest of the user's own install.

set(QUILLORA_DESKTOP_ID quillora)  # Autostart::desktopId names the same files

install(TARGETS quillora quillora-cli RUNTIME DESTINATION bin)

# The icon is drawn at build time by the tray's own drawing code, once per size, rather than
# scaled from one bitmap.
set(icons)
foreach(size 16 22 24 32 48 64 128 256)
  set(folder ${PROJECT_BINARY_DIR}/icons/${size}x${size}/apps)
  set(icon ${folder}/${QUILLORA_DESKTOP_ID}.png)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND quillora-desktop-files icon ${size} ${icon}
    DEPENDS quillora-desktop-files
    COMMENT "Drawing the ${size}x${size} application icon"
    VERBATIM)
  list(APPEND icons ${icon})
  install(FILES ${icon} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(quillora-icons ALL DEPENDS ${icons})

# The launcher names the installed program by its full path, and the prefix is only known when
# installing (--prefix), so it is written then; file(INSTALL) honours DESTDIR and records it in
# the manifest like every other file.
string(CONFIGURE [[
  get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  set(launcher "@PROJECT_BINARY_DIR@/@QUILLORA_DESKTOP_ID@.desktop")
  execute_process(
    COMMAND "$<TARGET_FILE:quillora-desktop-files>" launcher "${prefix}/bin/quillora" "${launcher}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Could not write the launcher ${launcher}")
  endif()
  file(INSTALL "${launcher}" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications")
  # Not left in the build folder, where an install run as root would leave it root's.
  file(REMOVE "${launcher}")
]] launcher_rule @ONLY)
install(CODE "${launcher_rule}")
