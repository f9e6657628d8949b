# The settings window. Its tests run in a private session with a real gnome-keyring,
# as the API key goes to the Secret Service: the widgets and the bridge test against
# a simulated bridge, and bridge discovery against a real avahi-daemon in a network
# namespace where the tests start and announce simulated bridges themselves.
set(SETTINGS_WITH_KEYRING ${PROJECT_SOURCE_DIR}/tests/support/with-keyring.sh)
set(SETTINGS_WITH_BRIDGE ${PROJECT_SOURCE_DIR}/tests/support/with-desksim-bridge.sh
    $<TARGET_FILE:desksim-bridge> --held C0:FF:EE:00:00:01=Desk --)
set(SETTINGS_TEST_ENV
  "TSAN_OPTIONS=ignore_noninstrumented_modules=1 die_after_fork=0 suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp")

add_executable(orvane_settings_test
  SettingsTestSupport.cpp SettingsTestSupport.h
  SettingsViewTest.cpp
  SettingsRowsTest.cpp
  SettingsBridgeCheckTest.cpp
  SettingsDiscoveryTest.cpp)
target_link_libraries(orvane_settings_test PRIVATE orvane_ui orvane_fake_environment)
target_compile_definitions(orvane_settings_test PRIVATE
  DESKSIM_BRIDGE="$<TARGET_FILE:desksim-bridge>")
add_dependencies(orvane_settings_test desksim-bridge)

add_test(NAME ui.settings.view
  COMMAND ${SETTINGS_WITH_KEYRING} ${SETTINGS_WITH_BRIDGE}
          $<TARGET_FILE:orvane_settings_test> --gtest_filter=-SettingsDiscovery*:SettingsWithoutKeyring*)
set_tests_properties(ui.settings.view PROPERTIES ENVIRONMENT "${SETTINGS_TEST_ENV}" TIMEOUT 180)
add_test(NAME ui.settings.without_keyring
  COMMAND ${SETTINGS_WITH_KEYRING} --no-keyring
          $<TARGET_FILE:orvane_settings_test> --gtest_filter=SettingsWithoutKeyring*)
set_tests_properties(ui.settings.without_keyring PROPERTIES
  ENVIRONMENT "${SETTINGS_TEST_ENV};DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system_bus_socket"
  TIMEOUT 120)
# One daemon per case: a withdrawn announcement may linger in the daemon's cache.
foreach(name EmptyURLTakesTheFirstBridgeOfTheList FailedAutomaticChoiceIsTriedAgainWithTheNextList
             StoppingEndsTheBrowseAndKeepsTheList FoundPickerTakesTheChosenBridge)
  add_test(NAME ui.settings_discovery.${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-avahi-netns.sh ${SETTINGS_WITH_KEYRING}
            $<TARGET_FILE:orvane_settings_test> --gtest_filter=SettingsDiscoveryTest.${name})
  set_tests_properties(ui.settings_discovery.${name}
    PROPERTIES ENVIRONMENT "${SETTINGS_TEST_ENV}" TIMEOUT 120)
endforeach()
# Outside the namespace no Avahi daemon may be reached: discovery there ends at once.
set_property(TEST ui.settings.view APPEND PROPERTY ENVIRONMENT
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system_bus_socket)
