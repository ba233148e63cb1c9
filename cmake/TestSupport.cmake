# What the tests and the benchmarks share, built whenever either is: the loopback test hub, the
# private servers a desktop run starts (X, PulseAudio, D-Bus with a keyring) and the application's
# desktop helpers (the receiver window, a keyboard device, a window manager with a panel and a
# stand-in notification server). The servers part has no Qt, so the speech library's capture tests
# and benchmark link it too (libsecret only to forget an earlier keyring when another starts).
# None of it uses a test framework.

# The loopback test hub, for the modules from the hub client up.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
set(hub_support ${PROJECT_SOURCE_DIR}/tests/Hub)
add_library(HubTestSupport STATIC ${hub_support}/TestHub.cpp)
target_include_directories(HubTestSupport PUBLIC ${hub_support})
target_link_libraries(HubTestSupport PUBLIC Hub PRIVATE PkgConfig::CPPHTTPLIB OpenSSL::Crypto)

set(desktop_support ${PROJECT_SOURCE_DIR}/tests/Quillora/support)
file(GLOB server_sources CONFIGURE_DEPENDS ${desktop_support}/*.cpp)
list(FILTER server_sources EXCLUDE REGEX
     "/(Receiver|KeyboardDevice|NotificationServer|WindowManager|OffscreenMain|DesktopMain)\\.cpp$")
add_library(DesktopTestServers STATIC ${server_sources})
target_include_directories(DesktopTestServers PUBLIC ${desktop_support})
target_link_libraries(DesktopTestServers PUBLIC quillora_options Threads::Threads
                      PRIVATE PkgConfig::LIBSECRET)

add_library(QuilloraTestSupport STATIC
            ${desktop_support}/Receiver.cpp ${desktop_support}/Receiver.h
            ${desktop_support}/KeyboardDevice.cpp ${desktop_support}/NotificationServer.cpp
            ${desktop_support}/NotificationServer.h ${desktop_support}/WindowManager.cpp)
set_target_properties(QuilloraTestSupport PROPERTIES AUTOMOC ON)
target_link_libraries(QuilloraTestSupport PUBLIC DesktopTestServers Qt6::Widgets Qt6::DBus
                      PRIVATE PkgConfig::X11)
