# Deployment settings: fixed per deployment, baked into the program. Every build stops here on an
# address that the agent's start would refuse. A development build (the default) talks to the
# local fake service, also for its update manifest, and trusts the test CA made at build time. A
# release build (KESTROVA_RELEASE) stops here while a setting still holds a development value: an
# agent in the field must not trust what the repository gives away.
set(KESTROVA_APP_ID "app.kestrova.agent" CACHE STRING "Application identifier (reverse-domain)")
if(KESTROVA_RELEASE)
  set(_service "https://api.kestrova.example")
  set(_update_host "updates.kestrova.example")
else()
  set(_service "https://localhost:8765")
  set(_update_host "localhost:8765")
endif()
set(KESTROVA_SERVICE_URL "${_service}" CACHE STRING "Service base address (an HTTPS origin)")
set(KESTROVA_WEBSITE_HOST "www.kestrova.example" CACHE STRING "Host of the product web site")
set(KESTROVA_PARENTS_PAGE "/parents.html" CACHE STRING "Path of the web site's page for parents")
set(KESTROVA_FONT_STYLE_ORIGIN "https://fonts.kestrova.example" CACHE STRING
    "Origin of the web-font style sheets")
set(KESTROVA_FONT_FILE_ORIGIN "https://fontfiles.kestrova.example" CACHE STRING
    "Origin of the web-font files")
set(KESTROVA_UPDATE_HOST "${_update_host}" CACHE STRING
    "Host (and port) of the update manifest")
# The development key; tests/update-keys holds its secret half for signing test updates. A release
# deployment sets its own.
set(KESTROVA_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjZFNjZDMDk1QkE5RUZFMApSV1RnNzZsYkNXem05ck14WDE2RTNSMTUzTldIay8ybFdnL3h2Q25lbnYybnpKbDZOYVRhdFI3Rwo="
    CACHE STRING "Update-signing public key: Base64 of the two-line minisign public-key file")
set(KESTROVA_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
    "Root certificates compiled into the service client")

# The addresses that every start checks, by the agent's own rule: configure builds and runs that
# rule (deployment_check.cpp) on the settings, in every build, so that no build is made that its
# own start refuses. One message per setting that breaks it.
function(kestrova_origin_problems out)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/deployment-check)
  file(REMOVE_RECURSE ${dir})
  # The values go in files, not arguments: a value may hold anything, also blanks or semicolons.
  foreach(setting KESTROVA_SERVICE_URL KESTROVA_FONT_STYLE_ORIGIN KESTROVA_FONT_FILE_ORIGIN
                  KESTROVA_UPDATE_HOST)
    file(WRITE ${dir}/${setting} "${${setting}}")
  endforeach()
  set(src ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  try_run(status compiled
          SOURCES ${src}/deployment_check.cpp ${src}/deployment_check_main.cpp
          CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${src}/.."
          CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
          NO_CACHE
          COMPILE_OUTPUT_VARIABLE compile_output
          RUN_OUTPUT_STDOUT_VARIABLE problems
          RUN_OUTPUT_STDERR_VARIABLE run_error
          WORKING_DIRECTORY ${dir})
  file(REMOVE_RECURSE ${dir})
  if(NOT compiled)
    message(FATAL_ERROR "Cannot build the check of the deployment settings:\n${compile_output}")
  elseif(NOT status EQUAL 0 AND NOT status EQUAL 1)
    message(FATAL_ERROR "The check of the deployment settings failed (${status}): ${run_error}")
  endif()
  string(STRIP "${problems}" problems)
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()

# The development values that a release refuses, one message per setting that holds one.
function(kestrova_release_setting_problems out)
  set(problems)

  # Compared by the key itself, so that any Base64 text of the development key file is caught.
  file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../../tests/update-keys/kestrova-update.pub
       dev_key REGEX "^RW")
  set(encoded ${CMAKE_CURRENT_BINARY_DIR}/release-check-pubkey.b64)
  file(WRITE ${encoded} "${KESTROVA_UPDATE_PUBKEY}")
  execute_process(COMMAND base64 -d INPUT_FILE ${encoded} OUTPUT_VARIABLE key_file
                  RESULT_VARIABLE decoded ERROR_QUIET)
  file(REMOVE ${encoded})
  string(FIND "${key_file}" "\n${dev_key}" dev_key_at)
  if(NOT decoded EQUAL 0 OR NOT key_file MATCHES "^untrusted comment:[^\n]*\nRW[A-Za-z0-9+/=]+\r?\n?$")
    list(APPEND problems "KESTROVA_UPDATE_PUBKEY is not the Base64 text of a minisign public-key file")
  elseif(dev_key_at GREATER_EQUAL 0)
    list(APPEND problems "KESTROVA_UPDATE_PUBKEY is the development key, whose secret half is in \
tests/update-keys: set the release key (the Base64 text of its .pub file)")
  endif()

  # The addresses have passed the origin rule (lower case, no path); a host name may still end in
  # the root's dot.
  set(loopback "^(localhost\\.?|127\\.[0-9.]+)(:[0-9]+)?$")
  string(REGEX REPLACE "^https://" "" service_host "${KESTROVA_SERVICE_URL}")
  if(service_host MATCHES "${loopback}")
    list(APPEND problems "KESTROVA_SERVICE_URL is the development service address \
(${KESTROVA_SERVICE_URL}): set the service's address")
  endif()
  if(KESTROVA_UPDATE_HOST MATCHES "${loopback}")
    list(APPEND problems "KESTROVA_UPDATE_HOST is the development service (${KESTROVA_UPDATE_HOST}): \
set the host of the update manifest")
  endif()

  # The test CAs are made in each build tree's test-ca folder, named "Kestrova test CA" and
  # "Kestrova untrusted test CA" (tests/ca/make-test-ca.sh).
  set(test_ca FALSE)
  if(KESTROVA_CA_BUNDLE MATCHES "/test-ca/")
    set(test_ca TRUE)
  elseif(EXISTS "${KESTROVA_CA_BUNDLE}")
    find_program(KESTROVA_OPENSSL openssl REQUIRED)
    execute_process(
      COMMAND ${KESTROVA_OPENSSL} crl2pkcs7 -nocrl -certfile ${KESTROVA_CA_BUNDLE}
      COMMAND ${KESTROVA_OPENSSL} pkcs7 -print_certs -noout
      OUTPUT_VARIABLE subjects ERROR_QUIET)
    if(subjects MATCHES "subject=CN = Kestrova (untrusted )?test CA")
      set(test_ca TRUE)
    endif()
  endif()
  if(test_ca)
    list(APPEND problems "KESTROVA_CA_BUNDLE holds the test CA (${KESTROVA_CA_BUNDLE}): set the \
release's root certificates")
  endif()
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()

kestrova_origin_problems(_problems)
if(_problems)
  string(REPLACE "\n" "\n  " _problems "${_problems}")
  message(FATAL_ERROR "The agent would refuse to start with these deployment settings:\n  "
                      "${_problems}")
endif()
if(KESTROVA_RELEASE)
  kestrova_release_setting_problems(_problems)
  if(_problems)
    list(JOIN _problems "\n  " _problems)
    message(FATAL_ERROR "A release build cannot use development settings:\n  ${_problems}")
  endif()
endif()
