# Writes and installs vemrid.service. It runs at install time, since the unit names the installed
# daemon and `cmake --install --prefix` may choose a prefix other than the configured one.
# Set by the install rules: vemri_unit_template, vemri_unit_output, vemri_bindir.

# /usr and /usr/local have unit directories of systemd's own. Under any other prefix the unit
# goes to share/systemd/user, which a user's systemd searches below $XDG_DATA_HOME (so
# ~/.local/share/systemd/user for the prefix ~/.local) and below $XDG_DATA_DIRS.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/share/systemd/user")
endif()

# In a unit file '%' starts a specifier and '$' a variable, so both are doubled; a path with
# blanks, quotes or backslashes is written in double quotes, with C escapes inside.
set(command "${CMAKE_INSTALL_PREFIX}/${vemri_bindir}/vemrid")
string(REPLACE "%" "%%" command "${command}")
string(REPLACE "$" "$$" command "${command}")
if(command MATCHES "[ \t\"'\\\\]")
  string(REPLACE "\\" "\\\\" command "${command}")
  string(REPLACE "\"" "\\\"" command "${command}")
  set(command "\"${command}\"")
endif()
set(VEMRID_COMMAND "${command}")

configure_file("${vemri_unit_template}" "${vemri_unit_output}" @ONLY)
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${vemri_unit_output}")
