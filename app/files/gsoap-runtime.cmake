# The gSOAP runtime compiled into the build (Windows): VARNOLT_GSOAP_SOURCE
# names the folder with stdsoap2.cpp and stdsoap2.h. Sets what the Linux
# branch takes from pkg-config: GSOAPXX_CFLAGS_OTHER, GSOAPXX_INCLUDE_DIRS
# and GSOAPXX_STATIC (here a target).
set(VARNOLT_GSOAP_SOURCE "" CACHE PATH "Folder with gSOAP's stdsoap2.cpp and stdsoap2.h")
if(NOT EXISTS "${VARNOLT_GSOAP_SOURCE}/stdsoap2.cpp" OR NOT EXISTS "${VARNOLT_GSOAP_SOURCE}/stdsoap2.h")
  message(FATAL_ERROR "VARNOLT_GSOAP_SOURCE must name a folder with stdsoap2.cpp and stdsoap2.h "
                      "(scripts/gsoap-source.sh DIR makes one)")
endif()
# The same cflags as Debian's gsoap++ (they change struct soap).
set(GSOAPXX_CFLAGS_OTHER -DWITH_IPV6 -DWITH_DOM)
set(GSOAPXX_INCLUDE_DIRS ${VARNOLT_GSOAP_SOURCE})
add_library(varnolt_gsoap STATIC ${VARNOLT_GSOAP_SOURCE}/stdsoap2.cpp)
target_compile_options(varnolt_gsoap PRIVATE ${GSOAPXX_CFLAGS_OTHER} -w)
target_include_directories(varnolt_gsoap SYSTEM PUBLIC ${VARNOLT_GSOAP_SOURCE})
target_link_libraries(varnolt_gsoap PUBLIC ws2_32)
set(GSOAPXX_STATIC varnolt_gsoap)
