# Copies Info.json files and resources into the bundle tree, substituting the version and the endpoint manifest's
# verification settings.
if(KORVEL_API_ENDPOINT_MANIFEST_AUDITED_DOMAINS STREQUAL "")
  set(KORVEL_API_ENDPOINT_MANIFEST_AUDITED_DOMAINS_JSON "[]")
else()
  string(REPLACE "," "\", \"" _domains "${KORVEL_API_ENDPOINT_MANIFEST_AUDITED_DOMAINS}")
  set(KORVEL_API_ENDPOINT_MANIFEST_AUDITED_DOMAINS_JSON "[\"${_domains}\"]")
endif()
file(MAKE_DIRECTORY ${BUNDLE}/MacOS ${BUNDLE}/Resources ${EXT_BUNDLE}/MacOS ${EXT_BUNDLE}/Resources/CoreArtifacts
     ${EXT_BUNDLE}/Frameworks)
configure_file(${SOURCE_DIR}/resources/app/Info.json ${BUNDLE}/Info.json @ONLY)
configure_file(${SOURCE_DIR}/resources/extension/Info.json ${EXT_BUNDLE}/Info.json @ONLY)
if(EXISTS ${SOURCE_DIR}/resources/app/Resources)
  file(COPY ${SOURCE_DIR}/resources/app/Resources/ DESTINATION ${BUNDLE}/Resources)
endif()
if(EXISTS ${SOURCE_DIR}/resources/extension/Resources)
  file(COPY ${SOURCE_DIR}/resources/extension/Resources/ DESTINATION ${EXT_BUNDLE}/Resources)
endif()
