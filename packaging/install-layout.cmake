# Install-time part of the layout: where the configuration file, the
# environment file and the systemd unit go depends on the prefix the install
# runs with (`cmake --install --prefix` may name another than the tree was
# configured with). As with the GNU conventions, a /usr prefix keeps its configuration in
# /etc and its unit in /lib/systemd/system; any other prefix keeps both under
# itself. The program's built-in configuration path follows the same rule
# (top-level CMakeLists.txt), so neither the commands nor the unit need
# --config when the install runs with the prefix the tree was built for.
#
# Expects DIALSTOW_PACKAGING_SOURCE and DIALSTOW_PACKAGING_BINARY.

set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
if(prefix STREQUAL "/usr")
  set(sysconfdir "/etc")
  set(unitdir "/lib/systemd/system")
else()
  set(sysconfdir "${prefix}/etc")
  set(unitdir "${prefix}/lib/systemd/system")
endif()

# The configuration file, every setting commented at its default, only where
# none is: an install never replaces an operator's file. (The Debian package
# installs into an empty folder, so it always ships it, as a conffile.)
if(NOT EXISTS "$ENV{DESTDIR}${sysconfdir}/vantorel/dialstow.yaml")
  file(INSTALL DESTINATION "${sysconfdir}/vantorel" TYPE FILE
       FILES "${DIALSTOW_PACKAGING_SOURCE}/dialstow.yaml")
endif()

# The environment file is read by systemd from /etc/default whatever the
# prefix, so only a /usr install (the package) provides it, root-only since
# it is where the password goes, and never over one that exists.
if(sysconfdir STREQUAL "/etc" AND NOT EXISTS "$ENV{DESTDIR}/etc/default/dialstow")
  file(INSTALL DESTINATION "/etc/default" TYPE FILE
       FILES "${DIALSTOW_PACKAGING_SOURCE}/dialstow.default"
       RENAME dialstow
       PERMISSIONS OWNER_READ OWNER_WRITE)
endif()

file(READ "${DIALSTOW_PACKAGING_SOURCE}/dialstow.service" unit)
string(REPLACE "/usr/bin/dialstow" "${prefix}/bin/dialstow" unit "${unit}")
set(unit_file "${DIALSTOW_PACKAGING_BINARY}/unit/dialstow.service")
file(WRITE "${unit_file}" "${unit}")
file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${unit_file}")
