# Makes an RSA-2048 key pair for the tests in KEY_DIR: the private half as
# update-test-key.pem (tests sign with it) and the public modulus as the key
# header of the test program.
file(MAKE_DIRECTORY ${KEY_DIR}/updater)
execute_process(COMMAND openssl genrsa -out ${KEY_DIR}/update-test-key.pem 2048
                RESULT_VARIABLE status ERROR_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "openssl genrsa failed")
endif()
execute_process(COMMAND /usr/bin/python3 ${MODULUS_TOOL} modulus ${KEY_DIR}/update-test-key.pem
                OUTPUT_VARIABLE update_public_key OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not read the test key's modulus")
endif()
configure_file(${TEMPLATE} ${KEY_DIR}/updater/pinned_key_value.h @ONLY)
