set_tests_properties(UploadSoak.NothingStoredIsLostThroughOutagesErrorsAndAKill PROPERTIES RUN_SERIAL TRUE)
# The fault script runs the real engine against the collector stand-in, mounts
# in a namespace of its own, and measures stalls: it runs alone.
foreach(fault FullDataFolder UnwritableLogFolder FifosWhereFilesBelong SymlinkedMetricsFolder
        CollectorRefusingForLong CollectorRefusingEverythingForAWhile)
  set_tests_properties(FaultScript.${fault} PROPERTIES RUN_SERIAL TRUE)
endforeach()
