#!/usr/bin/env ruby
# Writes a short report of a (crashed, stopped) process from /proc: its
# state, its threads and what each is waiting in, and its open descriptors.
# Called by the abort handler as
#   ruby deadscan.rb RUBY_LIB_DIR INSTALL_SPEC --dump PID

def usage
  $stderr.puts 'Usage: deadscan.rb RUBY_LIB_DIR INSTALL_SPEC --dump PID'
  exit 1
end

usage if ARGV.size != 4 || ARGV[2] != '--dump' || ARGV[3] !~ /\A[0-9]+\z/
pid = ARGV[3]
proc_dir = "/proc/#{pid}"
unless File.directory?(proc_dir)
  $stderr.puts "deadscan: process #{pid} does not exist"
  exit 1
end

def read_or(path, fallback)
  File.read(path)
rescue SystemCallError
  fallback
end

def status_fields(path)
  read_or(path, '').each_line.each_with_object({}) do |line, fields|
    key, value = line.split(':', 2)
    fields[key] = value.strip if value
  end
end

status = status_fields("#{proc_dir}/status")
puts "Process #{pid}: #{status['Name']}"
puts "State: #{status['State']}"
puts "Threads: #{status['Threads']}"
# Only the program: the arguments may hold configuration values.
puts "Program: #{read_or("#{proc_dir}/cmdline", '').split("\0").first}"
puts

puts 'Threads:'
Dir.glob("#{proc_dir}/task/*").sort_by { |t| File.basename(t).to_i }.each do |task|
  tid = File.basename(task)
  name = read_or("#{task}/comm", '?').strip
  state = status_fields("#{task}/status")['State']
  wchan = read_or("#{task}/wchan", '').strip
  line = "  #{tid} #{name}: #{state}"
  line += " (waiting in #{wchan})" unless wchan.empty? || wchan == '0'
  puts line
end
puts

puts 'Open file descriptors:'
Dir.glob("#{proc_dir}/fd/*").sort_by { |f| File.basename(f).to_i }.each do |fd|
  target = begin
    File.readlink(fd)
  rescue SystemCallError => e
    "(#{e.message})"
  end
  puts "  #{File.basename(fd)} -> #{target}"
end
