# The checks of deployment.cmake, run with
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DTEST_CA=... -DGENERATOR=... [-DPART=cases] \
#     -P deployment_test.cmake
# Each case configures a project that only reads the deployment settings; one configures the
# whole agent, to show that its build reads them too. PART=cases runs the cases of
# deployment_cases.json alone, so that the two halves can run side by side.
cmake_minimum_required(VERSION 3.25)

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
project(deployment_settings LANGUAGES CXX)
include(${SOURCE_DIR}/src/context/deployment.cmake)
")

set(failures 0)
# configure(NAME DIR SOURCE EXPECTED [-D... options]): EXPECTED is a regular expression the
# configure output must match, or "ok" for a configure that succeeds.
function(configure name dir source expected)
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
endfunction()
# check(NAME SOURCE EXPECTED [-D... options]): configure in a build tree of its own.
function(check name source expected)
  set(dir ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${dir})
  configure(${name} ${dir} ${source} "${expected}" ${ARGN})
  file(REMOVE_RECURSE ${dir})
endfunction()

set(tiny ${WORK_DIR}/project)
set(release -DKESTROVA_RELEASE=ON)
set(own_key -DKESTROVA_UPDATE_PUBKEY=${other_key})

if(PART STREQUAL "cases")
  # The addresses of deployment_cases.json, which the agent's unit test asks of the start's rule:
  # each configures a release with the valid set, that one setting changed. The settings go in
  # through a cache file, where a value keeps its blanks and semicolons, and replace whatever the
  # case before left: the cases share one build tree, which finds out about the compiler once.
  file(READ ${SOURCE_DIR}/src/context/deployment_cases.json table)
  string(JSON valid GET "${table}" valid_release)
  string(JSON count LENGTH "${table}" cases)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON setting GET "${table}" cases ${i} setting)
    string(JSON value GET "${table}" cases ${i} value)
    string(JSON takes GET "${table}" cases ${i} ok)
    set(init "set(KESTROVA_RELEASE ON CACHE BOOL \"\" FORCE)\n")
    string(APPEND init "set(KESTROVA_UPDATE_PUBKEY \"${other_key}\" CACHE STRING \"\" FORCE)\n")
    string(JSON settings LENGTH "${valid}")
    math(EXPR last_setting "${settings} - 1")
    foreach(j RANGE ${last_setting})
      string(JSON name MEMBER "${valid}" ${j})
      string(JSON given GET "${valid}" ${name})
      if(name STREQUAL setting)
        set(given "${value}")
      endif()
      string(APPEND init "set(${name} [==[${given}]==] CACHE STRING \"\" FORCE)\n")
    endforeach()
    file(WRITE ${WORK_DIR}/case-${i}.cmake "${init}")
    if(takes)
      set(expected ok)
    else()
      string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" quoted "${value}")
      set(expected "${setting} is \"${quoted}\", not ")
    endif()
    configure("${setting}=${value}" ${WORK_DIR}/table ${tiny} "${expected}"
              -C ${WORK_DIR}/case-${i}.cmake)
  endforeach()
  file(REMOVE_RECURSE ${WORK_DIR}/table)
  return()
endif()

check(development-defaults ${tiny} ok)
# A development build is held to the start's rule too.
check(development-with-a-path ${tiny}
      "KESTROVA_SERVICE_URL is \"https://localhost:8765/\", not an HTTPS origin"
      -DKESTROVA_SERVICE_URL=https://localhost:8765/)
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
# A host name with the root's trailing dot names the same place.
check(release-with-development-service-with-root-dot ${tiny}
      "KESTROVA_SERVICE_URL is the development service address \\(https://localhost.:8765\\)"
      ${release} ${own_key} -DKESTROVA_SERVICE_URL=https://localhost.:8765)
check(release-with-development-update-host-with-root-dot ${tiny}
      "KESTROVA_UPDATE_HOST is the development service \\(localhost.\\)"
      ${release} ${own_key} -DKESTROVA_UPDATE_HOST=localhost.)
# Made at build time: not there yet when a fresh release build is configured.
check(release-with-test-ca-path ${tiny} "KESTROVA_CA_BUNDLE holds the test CA"
      ${release} ${own_key} -DKESTROVA_CA_BUNDLE=${WORK_DIR}/release/test-ca/ca.pem)
check(release-with-test-ca-in-bundle ${tiny} "KESTROVA_CA_BUNDLE holds the test CA"
      ${release} ${own_key} -DKESTROVA_CA_BUNDLE=${WORK_DIR}/bundle-with-test-ca.pem)
check(release-agent-with-defaults ${SOURCE_DIR} "KESTROVA_UPDATE_PUBKEY is the development key"
      ${release} -DKESTROVA_BUILD_GUI=OFF -Wno-dev)
