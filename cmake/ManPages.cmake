# Man pages of the programs, made from their pages under docs/ with go-md2man
# and installed with the programs (share/man/man1). A page that several
# programs share is made once for each of them, under the program's name.
# Without go-md2man the man pages are left out; the build goes on.
find_program(SUITE_GO_MD2MAN go-md2man)
if(NOT SUITE_GO_MD2MAN)
  message(STATUS "go-md2man not found: the man pages are not made (Debian package go-md2man)")
  return()
endif()

# PROGRAM=PAGE, the page being docs/PAGE.md.
set(SUITE_MAN_PAGES
  drs160gw=drs160gw
  QRNFileServer=QRNFileServer
  QRNPutVersion=client-commands QRNGetVersion=client-commands QRNDeleteVersion=client-commands
  QRNFileServerAdmin=QRNFileServerAdmin
  QRNFileServerImport=QRNFileServerImport
  QRNVersionAdmin=store-tools QRNElementAdmin=store-tools QRNDirectoryAdmin=store-tools
  QRNArchiveAdmin=store-tools QRNLogAdmin=store-tools
  QRNTransferMngr=QRNTransferMngr
  qrn_admin_site=qrn_admin_site
  QRNCheck=QRNCheck
  RolloutClient=RolloutClient
  KVXRelayProxy=KVXRelayProxy
  KVXZBQCatalogBuilder=KVXZBQCatalogBuilder
  KVXZBQImportStartUp=KVXZBQImportStartUp
  DomainDumper=DomainDumper
  MigrateDataDomainT6R11=MigrateDataDomainT6R11
  QD0IMPCFG=QD0IMPCFG
  MigrateElectricalExtensionsT6R11=MigrateElectricalExtensionsT6R11
  smpinstb=smpinstb
  smpinst=smpinst
  KX7OLTIE=KX7OLTIE
  ProEW2ToViewer=converters ProE2k1ToViewer=converters
)
set(man_outputs)
foreach(entry IN LISTS SUITE_MAN_PAGES)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 program)
  list(GET pair 1 page)
  if(NOT TARGET ${program})
    continue()
  endif()
  set(in ${CMAKE_SOURCE_DIR}/docs/${page}.md)
  set(out ${CMAKE_BINARY_DIR}/man/${program}.1)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -DNAME=${program} -DGO_MD2MAN=${SUITE_GO_MD2MAN}
            -P ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake
    DEPENDS ${in} ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake
    COMMENT "Man page ${program}.1"
    VERBATIM)
  list(APPEND man_outputs ${out})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_outputs})
if(man_outputs)
  install(FILES ${man_outputs} DESTINATION share/man/man1)
endif()
