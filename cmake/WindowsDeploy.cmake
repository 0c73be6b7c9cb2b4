# Install rules for Windows: `cmake --install` lays out one folder per program, as it is shipped:
# the program, the DLLs it loads (Qt, log4cxx and its dependencies, the compiler's runtime) found
# by walking its imports, and the Qt plugins a GUI program needs beside it.
#
#   orlem_deploy_windows(TARGET target DESTINATION folder [PLUGINS imported-target...]
#                        [FILES file...] [FILES_DESTINATION folder])

# log4qt/ finds log4cxx in its own scope; its DLLs are needed here too.
find_package(log4cxx QUIET)

# Where the runtime DLLs of the toolchain and of the imported libraries live.
set(_orlem_dll_dirs "")
get_filename_component(_orlem_compiler_dir "${CMAKE_CXX_COMPILER}" DIRECTORY)
foreach(runtime libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${runtime}
                    OUTPUT_VARIABLE _orlem_runtime OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    if(IS_ABSOLUTE "${_orlem_runtime}" AND EXISTS "${_orlem_runtime}")
        get_filename_component(_orlem_runtime_dir "${_orlem_runtime}" DIRECTORY)
        list(APPEND _orlem_dll_dirs "${_orlem_runtime_dir}")
    endif()
endforeach()
# A MinGW kit on Windows keeps its runtime beside the compiler.
list(APPEND _orlem_dll_dirs "${_orlem_compiler_dir}")

if(CMAKE_HOST_WIN32)
    set(_orlem_objdump "")
else()
    # Reading a Windows program's imports from a Linux host needs the cross objdump.
    string(REGEX REPLACE "g\\+\\+(-posix)?$" "objdump" _orlem_objdump_guess
           "${CMAKE_CXX_COMPILER}")
    find_program(ORLEM_WIN_OBJDUMP NAMES "${_orlem_objdump_guess}" x86_64-w64-mingw32-objdump
                 REQUIRED)
    set(_orlem_objdump "${ORLEM_WIN_OBJDUMP}")
endif()

function(orlem_deploy_windows)
    cmake_parse_arguments(D "" "TARGET;DESTINATION;FILES_DESTINATION" "PLUGINS;FILES" ${ARGN})
    install(TARGETS ${D_TARGET} RUNTIME DESTINATION "${D_DESTINATION}")

    set(dirs ${_orlem_dll_dirs})
    set(plugin_files "")
    # The DLL folders of every imported library the program links, directly or not.
    foreach(imported Qt5::Core Qt5::Gui Qt5::Network Qt5::Widgets Qt5::Sql log4cxx)
        if(TARGET ${imported})
            get_target_property(location ${imported} IMPORTED_LOCATION_RELEASE)
            if(NOT location)
                get_target_property(location ${imported} IMPORTED_LOCATION)
            endif()
            if(location)
                get_filename_component(location_dir "${location}" DIRECTORY)
                list(APPEND dirs "${location_dir}")
            endif()
        endif()
    endforeach()
    foreach(plugin ${D_PLUGINS})
        get_target_property(location ${plugin} IMPORTED_LOCATION_RELEASE)
        if(NOT location)
            get_target_property(location ${plugin} IMPORTED_LOCATION)
        endif()
        # platforms/qwindows.dll, styles/qwindowsvistastyle.dll, sqldrivers/qsqlite.dll: Qt
        # looks for them there.
        get_filename_component(location_dir "${location}" DIRECTORY)
        get_filename_component(kind "${location_dir}" NAME)
        install(FILES "${location}" DESTINATION "${D_DESTINATION}/${kind}")
        list(APPEND plugin_files "${location}")
    endforeach()
    list(REMOVE_DUPLICATES dirs)
    if(D_FILES)
        install(FILES ${D_FILES} DESTINATION "${D_DESTINATION}/${D_FILES_DESTINATION}")
    endif()

    set(names_dir "${CMAKE_BINARY_DIR}/deploy-dll-names/${D_TARGET}")
    install(CODE "
        set(dirs \"${dirs}\")
        set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
        if(NOT CMAKE_HOST_WIN32)
            set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
            set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND \"${_orlem_objdump}\")
            # Import names are compared in lower case, as Windows does; a Linux file system
            # is case-sensitive, so the search goes through lower-case links. The first folder
            # that has a DLL wins: the toolchain's runtime before log4cxx's copy of it.
            file(REMOVE_RECURSE \"${names_dir}\")
            file(MAKE_DIRECTORY \"${names_dir}\")
            foreach(dir \${dirs})
                file(GLOB dlls \"\${dir}/*.dll\")
                foreach(dll \${dlls})
                    get_filename_component(name \"\${dll}\" NAME)
                    string(TOLOWER \"\${name}\" name)
                    if(NOT EXISTS \"${names_dir}/\${name}\")
                        file(CREATE_LINK \"\${dll}\" \"${names_dir}/\${name}\" SYMBOLIC)
                    endif()
                endforeach()
            endforeach()
            set(dirs \"${names_dir}\")
        endif()
        file(GET_RUNTIME_DEPENDENCIES
            EXECUTABLES \"$<TARGET_FILE:${D_TARGET}>\"
            LIBRARIES ${plugin_files}
            DIRECTORIES \${dirs}
            RESOLVED_DEPENDENCIES_VAR resolved
            UNRESOLVED_DEPENDENCIES_VAR unresolved
            CONFLICTING_DEPENDENCIES_PREFIX conflicting
            PRE_EXCLUDE_REGEXES \"^api-ms-\" \"^ext-ms-\"
            POST_EXCLUDE_REGEXES \"[Ss]ystem32\" \"[Ss]ys[Ww][Oo][Ww]64\")
        # The same DLL in several folders: the folder searched first wins.
        foreach(name \${conflicting_FILENAMES})
            set(chosen \"\")
            foreach(dir \${dirs})
                foreach(candidate \${conflicting_\${name}})
                    get_filename_component(candidate_dir \"\${candidate}\" DIRECTORY)
                    if(NOT chosen AND candidate_dir STREQUAL dir)
                        set(chosen \"\${candidate}\")
                    endif()
                endforeach()
            endforeach()
            list(APPEND resolved \"\${chosen}\")
        endforeach()
        # What stays unresolved is part of Windows itself (kernel32, ws2_32, user32, ...).
        set(files \"\")
        foreach(dll \${resolved})
            get_filename_component(real \"\${dll}\" REALPATH)
            list(APPEND files \"\${real}\")
        endforeach()
        file(INSTALL \${files} DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${D_DESTINATION}\")
    ")
endfunction()
