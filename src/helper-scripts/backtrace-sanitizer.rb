#!/usr/bin/env ruby
# Reads backtrace lines on standard input and writes them with C++ symbol
# names demangled. Called by the abort handler as
#   ruby backtrace-sanitizer.rb [PROGRAM PID]
# The program path and pid are accepted for compatibility and not needed:
# the lines already hold the symbols.

def demangler
  ENV.fetch('PATH', '/usr/bin:/bin').split(':').each do |dir|
    path = File.join(dir, 'c++filt')
    return path if File.executable?(path)
  end
  nil
end

input = $stdin.read || ''
filter = demangler
if filter
  IO.popen([filter, '-n'], 'r+') do |io|
    writer = Thread.new do
      io.write(input)
      io.close_write
    end
    $stdout.write(io.read)
    writer.join
  end
else
  $stdout.write(input)
end
$stdout.flush
