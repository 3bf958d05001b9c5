# korvel_core_artifact(<shared-library-target>
#     BUNDLE <dir>                 bundle directory (the one holding Contents/)
#     MANIFEST_NAME <name>         e.g. review-safe-core-manifest (see TunnelCoreArtifact::manifestNames)
#     ID <id> VERSION <v> SOURCE <text> LICENSE <text>
#     [FRAMEWORK <name>]           executable goes to Contents/Frameworks/<name>.framework/<name>
#                                  (default: the target's OUTPUT_NAME or name)
#     [TOP_LEVEL]                  manifest at the top of Resources/ instead of Resources/CoreArtifacts/
#     [LEGACY]                     top-level binaryName without "platforms" (digest covers the executable)
#     [NOTICE_FILE <file>]         licence notice to ship (default: a short generated notice)
#     [RUNTIME_LANE <lane>] [RELEASE_CHANNEL <channel>] [CAPABILITY_BIT <n>] [CANARY ON|OFF]
#     [XRAY_VERSION <v>] [TUN2SOCKS_VERSION <v>]
#     [COMPONENTS <name>=<version> ...]   further components listed in the bill of materials)
#
# After every link of the target it copies the library into the bundle, strips it (any build but Debug) and writes
# the manifest (with the executable's SHA-256 and the release digest), the notice and the bill of materials beside
# it. The manifest pins the stripped file. It is stripped as dh_strip strips a shared library, so a package rebuilt
# with Debian's tools keeps that very file; any other change to it makes the load gate refuse it.
set(KORVEL_CORE_ARTIFACT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/WriteCoreArtifact.cmake)

function(korvel_core_artifact target)
  cmake_parse_arguments(PARSE_ARGV 1 A "TOP_LEVEL;LEGACY"
    "BUNDLE;MANIFEST_NAME;ID;VERSION;SOURCE;LICENSE;FRAMEWORK;NOTICE_FILE;RUNTIME_LANE;RELEASE_CHANNEL;CAPABILITY_BIT;CANARY;XRAY_VERSION;TUN2SOCKS_VERSION"
    "COMPONENTS")
  foreach(required BUNDLE MANIFEST_NAME ID VERSION SOURCE LICENSE)
    if(NOT DEFINED A_${required})
      message(FATAL_ERROR "korvel_core_artifact(${target}): ${required} is required")
    endif()
  endforeach()
  if(NOT A_FRAMEWORK)
    get_target_property(A_FRAMEWORK ${target} OUTPUT_NAME)
    if(NOT A_FRAMEWORK)
      set(A_FRAMEWORK ${target})
    endif()
  endif()
  set(resources ${A_BUNDLE}/Contents/Resources)
  if(A_TOP_LEVEL)
    set(manifest_dir ${resources})
  else()
    set(manifest_dir ${resources}/CoreArtifacts)
  endif()
  set(binary_rel Frameworks/${A_FRAMEWORK}.framework/${A_FRAMEWORK})
  set(binary ${A_BUNDLE}/Contents/${binary_rel})
  string(REPLACE ";" "|" components "${A_COMPONENTS}")
  set(args
    -DMANIFEST_DIR=${manifest_dir} -DMANIFEST_NAME=${A_MANIFEST_NAME} -DBINARY=${binary} -DBINARY_NAME=${binary_rel}
    -DID=${A_ID} -DVERSION=${A_VERSION} -DSOURCE=${A_SOURCE} -DLICENSE=${A_LICENSE} -DLEGACY=${A_LEGACY}
    -DNOTICE_FILE=${A_NOTICE_FILE} -DRUNTIME_LANE=${A_RUNTIME_LANE} -DRELEASE_CHANNEL=${A_RELEASE_CHANNEL}
    -DCAPABILITY_BIT=${A_CAPABILITY_BIT} -DCANARY=${A_CANARY} -DXRAY_VERSION=${A_XRAY_VERSION}
    -DTUN2SOCKS_VERSION=${A_TUN2SOCKS_VERSION} -DCOMPONENTS=${components} -DARCH=${CMAKE_SYSTEM_PROCESSOR}
    "-DSTRIP=$<$<NOT:$<CONFIG:Debug>>:${CMAKE_STRIP}>")
  # A change to the script links the library again, so the bundle's copy is stripped and pinned the new way.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KORVEL_CORE_ARTIFACT_SCRIPT})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${A_BUNDLE}/Contents/Frameworks/${A_FRAMEWORK}.framework
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${binary}
    COMMAND ${CMAKE_COMMAND} ${args} -P ${KORVEL_CORE_ARTIFACT_SCRIPT}
    COMMENT "Writing the core manifest ${A_MANIFEST_NAME} of ${target}"
    VERBATIM)
endfunction()
