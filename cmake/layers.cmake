# Which folders each folder's sources may include from.
#
#   tamsel_layer(FOLDERS dir... [USES dir...])
#
# FOLDERS are source folders (their sub-folders belong to them unless a row
# names the sub-folder itself); USES are the folders directly below them.
# What a lower folder may use is available too, so each row names only its
# direct layers.  Folders named together in one row are one layer and may
# include each other.  The rows must form a DAG.
#
# Headers named *_private.h, *_internal.h or *-internal.h belong to their own
# folder: only that folder, tests/ and bench/ include them.
#
# tests/, bench/ and tools/ sit above everything.  The layering test
# (tests/layering) reads every #include "dir/..." and <dir/...> of the
# sources and fails on an include this table does not allow, naming the file
# and line; an include whose path climbs with ".." is refused outright.

set_property(GLOBAL PROPERTY TAMSEL_LAYER_ROWS "")
function(tamsel_layer)
  cmake_parse_arguments(ARG "" "" "FOLDERS;USES" ${ARGN})
  string(JOIN "," folders ${ARG_FOLDERS})
  string(JOIN "," uses ${ARG_USES})
  set_property(GLOBAL APPEND_STRING PROPERTY TAMSEL_LAYER_ROWS "${folders}:${uses}\n")
endfunction()

# Platform stand-ins.
tamsel_layer(FOLDERS platform/plist)
tamsel_layer(FOLDERS platform/uuid)
tamsel_layer(FOLDERS platform/device)
tamsel_layer(FOLDERS platform/foundation USES platform/plist)
tamsel_layer(FOLDERS platform/runtime USES platform/foundation)
tamsel_layer(FOLDERS platform/crypto USES platform/foundation)
tamsel_layer(FOLDERS platform/net USES platform/foundation)
tamsel_layer(FOLDERS platform/auth USES platform/foundation)

# Storage library.
tamsel_layer(FOLDERS libfsutils USES platform/runtime platform/device platform/foundation)

# Application framework, mail library and the root helper.
tamsel_layer(FOLDERS app-common/KXApp USES platform/foundation platform/crypto platform/uuid)
tamsel_layer(FOLDERS app-common/KXMail USES app-common/KXApp platform/net)
# What the helper and its client agree on (one header).
tamsel_layer(FOLDERS app-common/KXApp/helper)
tamsel_layer(FOLDERS app-common/KXApp/helper/client
  USES app-common/KXApp app-common/KXApp/helper platform/auth platform/device)
tamsel_layer(FOLDERS app-common/buildcd USES app-common/KXApp libfsutils)

# Disk access and the partition map model.
tamsel_layer(FOLDERS shared/model USES platform/foundation)
tamsel_layer(FOLDERS shared/disk USES shared/model libfsutils platform/uuid platform/device)
tamsel_layer(FOLDERS shared/maps/pc USES shared/model platform/uuid libfsutils)
tamsel_layer(FOLDERS shared/maps/gpt USES shared/maps/pc shared/disk)
tamsel_layer(FOLDERS shared/maps/apm USES shared/model libfsutils)
tamsel_layer(FOLDERS shared/maps USES shared/maps/apm shared/maps/gpt shared/maps/pc)

# Filesystem engines.
tamsel_layer(FOLDERS libhfs USES libfsutils)
tamsel_layer(FOLDERS libntfs USES libfsutils)
tamsel_layer(FOLDERS libfat USES libfsutils)

# Disk Arbitration: the backend, and the layer whose disks are shared/disk's.
tamsel_layer(FOLDERS platform/diskarb USES platform/foundation platform/device)
tamsel_layer(FOLDERS app-common/KXDiskArbitration USES platform/diskarb shared/disk app-common/KXApp app-common/KXApp/helper/client)

# The root helper: protocol, commands and the programs it may run.
tamsel_layer(FOLDERS app-common/KXApp/helper/tool
  USES app-common/KXApp app-common/KXApp/helper app-common/buildcd platform/auth platform/device platform/diskarb shared/disk libhfs)

# Used-block bitmaps, read by the mover below the operation engine.
tamsel_layer(FOLDERS shared/support/bitmaps USES libfsutils)

# The operation engine: operations and their controllers are one layer.  It
# calls the HFS Plus engine itself (the journal device look-up, and later
# the wrap, unwrap and case-sensitivity operations).
tamsel_layer(FOLDERS shared/operations shared/controllers
  USES shared/maps shared/support/bitmaps app-common/KXDiskArbitration app-common/KXApp libhfs)

# Filesystem support, above the engine and the filesystem engines.
tamsel_layer(FOLDERS shared/support
  USES shared/operations libhfs libntfs libfat)

# Qt-free parts of the widgets, then the Qt folders.
tamsel_layer(FOLDERS app-common/units USES platform/foundation)
tamsel_layer(FOLDERS app-common/power USES platform/foundation)
tamsel_layer(FOLDERS platform/ui USES platform/foundation)
# The framework's Qt half: the application object and its delegate.
tamsel_layer(FOLDERS app-common/KXApp/ui USES app-common/KXApp platform/ui)
tamsel_layer(FOLDERS app-common/widgets USES platform/ui app-common/units app-common/KXApp shared/disk
  app-common/KXApp/helper/client)
tamsel_layer(FOLDERS app-common/preferences USES app-common/widgets app-common/power)
# The main controller's disk access through the helper.
tamsel_layer(FOLDERS app-common/diskaccess USES shared/operations app-common/widgets app-common/KXApp/helper/client)
tamsel_layer(FOLDERS app-common/KXUpdate USES app-common/KXMail app-common/widgets)
tamsel_layer(FOLDERS app-common/recovery USES shared/support app-common/widgets)

# The application and the crash reporter.
tamsel_layer(FOLDERS gui
  USES shared/support app-common/preferences app-common/KXUpdate app-common/recovery app-common/diskaccess
  app-common/KXApp/ui)
tamsel_layer(FOLDERS crash-reporter USES app-common/KXMail platform/ui)

# Front ends, tests and benchmarks may include anything.
tamsel_layer(FOLDERS tools tests bench USES *)
