# The release checks of deployment.cmake, run with
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DTEST_CA=... -DGENERATOR=... -P deployment_test.cmake
# Each case configures a project of its own that only reads the deployment settings; one
# configures the whole agent, to show that its build reads them too.

# A public key of a key pair made for this test; its secret half was thrown away.
set(other_key "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUQ4NzU0ODcxQ0UyNjBCMgpSV1N5WU9JY2gxU0huWjJnckMyd0t3MFQ1Sk9kdmFGLzVic3RPRTJtd0lMQUdoUGlWUnNucGFiSAo=")
# The development key file with CRLF line ends: another Base64 text of the same key.
file(STRINGS ${SOURCE_DIR}/tests/update-keys/kestrova-update.pub dev_lines)
list(JOIN dev_lines "\r\n" dev_crlf)
file(WRITE ${WORK_DIR}/dev-crlf.pub "${dev_crlf}\r\n")
execute_process(COMMAND base64 -w0 ${WORK_DIR}/dev-crlf.pub OUTPUT_VARIABLE dev_key_crlf
                COMMAND_ERROR_IS_FATAL ANY)
# The system's roots with the test CA among them.
file(READ /etc/ssl/certs/ca-certificates.crt system_roots)
file(READ ${TEST_CA} test_ca)
file(WRITE ${WORK_DIR}/bundle-with-test-ca.pem "${system_roots}${test_ca}")

file(WRITE ${WORK_DIR}/project/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(deployment_settings LANGUAGES NONE)
include(${SOURCE_DIR}/src/context/deployment.cmake)
")

set(failures 0)
# check(NAME SOURCE EXPECTED [-D... options]): EXPECTED is a regular expression the configure
# output must match, or "ok" for a configure that succeeds.
function(check name source expected)
  set(dir ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${source} -B ${dir} -G ${GENERATOR} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " text "${out}${err}")
  if(expected STREQUAL "ok")
    set(good FALSE)
    if(status EQUAL 0)
      set(good TRUE)
    endif()
  else()
    set(good FALSE)
    if(NOT status EQUAL 0 AND text MATCHES "${expected}")
      set(good TRUE)
    endif()
  endif()
  if(good)
    message(STATUS "${name}: as expected")
  else()
    message(SEND_ERROR "${name}: expected ${expected}, got status ${status}:\n${out}${err}")
  endif()
  file(REMOVE_RECURSE ${dir})
endfunction()

set(tiny ${WORK_DIR}/project)
set(release -DKESTROVA_RELEASE=ON)
set(own_key -DKESTROVA_UPDATE_PUBKEY=${other_key})
check(development-defaults ${tiny} ok)
check(release-with-own-key ${tiny} ok ${release} ${own_key})
check(release-defaults ${tiny}
      "KESTROVA_UPDATE_PUBKEY is the development key, whose secret half is in tests/update-keys"
      ${release})
check(release-with-development-key-in-crlf ${tiny} "KESTROVA_UPDATE_PUBKEY is the development key"
      ${release} -DKESTROVA_UPDATE_PUBKEY=${dev_key_crlf})
check(release-with-unreadable-key ${tiny}
      "KESTROVA_UPDATE_PUBKEY is not the Base64 text of a minisign public-key file"
      ${release} -DKESTROVA_UPDATE_PUBKEY=bm90IGEga2V5)
check(release-with-development-service ${tiny}
      "KESTROVA_SERVICE_URL is the development service address \\(https://localhost:8765\\)"
      ${release} ${own_key} -DKESTROVA_SERVICE_URL=https://localhost:8765)
check(release-with-loopback-service ${tiny} "KESTROVA_SERVICE_URL is the development service"
      ${release} ${own_key} -DKESTROVA_SERVICE_URL=https://127.0.0.1)
check(release-with-development-update-host ${tiny}
      "KESTROVA_UPDATE_HOST is the development service \\(localhost:8765\\)"
      ${release} ${own_key} -DKESTROVA_UPDATE_HOST=localhost:8765)
# Scheme and host name in any letter case, and a host name with the root's trailing dot, name
# the same place; a name that only begins like the loopback one does not.
foreach(service HTTPS://localhost:8765 https://LOCALHOST:8765 https://localhost.:8765
                https://LocalHost./path)
  string(MAKE_C_IDENTIFIER "${service}" name)
  check(release-with-development-service-as-${name} ${tiny}
        "KESTROVA_SERVICE_URL is the development service address \\(${service}\\)"
        ${release} ${own_key} -DKESTROVA_SERVICE_URL=${service})
endforeach()
foreach(host LOCALHOST:8765 localhost.:8765 LocalHost.)
  string(MAKE_C_IDENTIFIER "${host}" name)
  check(release-with-development-update-host-as-${name} ${tiny}
        "KESTROVA_UPDATE_HOST is the development service \\(${host}\\)"
        ${release} ${own_key} -DKESTROVA_UPDATE_HOST=${host})
endforeach()
check(release-with-hosts-named-like-loopback ${tiny} ok ${release} ${own_key}
      -DKESTROVA_SERVICE_URL=https://LOCALHOST.kestrova.example
      -DKESTROVA_UPDATE_HOST=Localhost.Kestrova.example:443)
# Made at build time: not there yet when a fresh release build is configured.
check(release-with-test-ca-path ${tiny} "KESTROVA_CA_BUNDLE holds the test CA"
      ${release} ${own_key} -DKESTROVA_CA_BUNDLE=${WORK_DIR}/release/test-ca/ca.pem)
check(release-with-test-ca-in-bundle ${tiny} "KESTROVA_CA_BUNDLE holds the test CA"
      ${release} ${own_key} -DKESTROVA_CA_BUNDLE=${WORK_DIR}/bundle-with-test-ca.pem)
check(release-agent-with-defaults ${SOURCE_DIR} "KESTROVA_UPDATE_PUBKEY is the development key"
      ${release} -DKESTROVA_BUILD_GUI=OFF -Wno-dev)
