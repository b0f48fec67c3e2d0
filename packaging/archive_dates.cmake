# Runs inside cpack once the files of a package are staged, before they are
# archived. cpack's archives follow SOURCE_DATE_EPOCH: no time in their
# gzip headers, and the source's date on every member. A zip holds those
# dates as local times: those of UTC, wherever the package is made. Both
# are set only now, as the build tree's own configure step may run before
# this, when cpack brings the build up to date, and must not see them.
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_KIVGEN_SOURCE_DATE_EPOCH}")
set(ENV{TZ} UTC)
