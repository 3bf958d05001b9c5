# The service's tunnel-configuration key: its id and Ed25519 public key (standard base64). It verifies signed
# tunnel configurations, lease renewals and revocation-convergence receipts. An optimised build without it could
# verify no configuration the service signs, so one is refused unless KORVEL_ALLOW_MISSING_SERVICE_KEYS says the
# build is for development. Also runs alone: cmake -DBUILD_TYPE=Release -DKORVEL_...=... -P <this file>.
function(korvel_check_service_keys build_type)
  if(NOT "${KORVEL_TUNNEL_CONFIG_KEY_ID}" MATCHES "^[A-Za-z0-9._-]*$")
    message(FATAL_ERROR "KORVEL_TUNNEL_CONFIG_KEY_ID may hold only letters, digits, '.', '_' and '-'")
  endif()
  if(NOT "${KORVEL_TUNNEL_CONFIG_PUBLIC_KEY}" STREQUAL "")
    # 32 bytes: 43 base64 characters, the last of which carries 4 bits, and one '='.
    if(NOT "${KORVEL_TUNNEL_CONFIG_PUBLIC_KEY}" MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
      message(FATAL_ERROR "KORVEL_TUNNEL_CONFIG_PUBLIC_KEY must be a 32-byte Ed25519 key in standard base64")
    endif()
    string(LENGTH "${KORVEL_TUNNEL_CONFIG_PUBLIC_KEY}" length)
    if(NOT length EQUAL 44)
      message(FATAL_ERROR "KORVEL_TUNNEL_CONFIG_PUBLIC_KEY must be a 32-byte Ed25519 key in standard base64")
    endif()
  endif()
  if(build_type MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT KORVEL_ALLOW_MISSING_SERVICE_KEYS)
    foreach(key KORVEL_TUNNEL_CONFIG_KEY_ID KORVEL_TUNNEL_CONFIG_PUBLIC_KEY)
      if("${${key}}" STREQUAL "")
        message(FATAL_ERROR "${key} is empty: a ${build_type} build needs the service's keys "
                            "(-DKORVEL_ALLOW_MISSING_SERVICE_KEYS=ON for a development build without them)")
      endif()
    endforeach()
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  korvel_check_service_keys("${BUILD_TYPE}")
endif()
