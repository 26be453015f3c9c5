# The GUID partition table: headers and entry arrays with their checks,
# GPT partitions, the crash-safe write order, protective and hybrid MBRs.
find_package(ZLIB REQUIRED)
tamsel_component(shared_gpt SOURCES
  GPTPartitionObj.cpp
  GPTPartitionMap.cpp
  LIBS shared_pcmap shared_disk fsutils_text ZLIB::ZLIB)
