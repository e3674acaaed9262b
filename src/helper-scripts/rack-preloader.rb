#!/usr/bin/env ruby
# The Rack preloader: loads config.ru once, then forks a ready copy of the
# application for every fork command on its command socket.
#
# Started like rack-loader.rb (through the spawn-env-setupper, with
# CORVANE_SPAWN_WORK_DIR), it reports a Unix command socket with the
# "preloader" protocol. Then, one connection at a time, it reads one line
#   {"command":"spawn","work_dir":"/absolute/existing/dir"}
# forks, and answers one line: {"result":"ok","pid":N} or
# {"result":"error","message":"..."}. Each forked child takes its standard
# input and output from the FIFOs of that work directory, completes the
# handshake there and serves the application over the session protocol.
# The preloader reaps its children, and exits within a second of its
# standard input's end of file (or SIGTERM), removing its socket; the
# children live on.
require 'json'
require_relative 'rack-loader'

module Corvane
  module RackPreloader
    MAX_COMMAND_LINE = 64 * 1024
    COMMAND_TIMEOUT_SEC = 5
    PRELOADER_STEPS = %w[preloader_preparation preloader_fork_subprocess
                         preloader_send_response preloader_finish].freeze

    # A fork command that cannot be carried out (message: why).
    class CommandError < StandardError; end

    def self.main
      work_dir = RackLoader.open_work_dir('rack-preloader.rb')
      started = RackLoader.start(work_dir, 'rack-preloader', ' (preloader)') do |listener|
        [{ 'address' => listener.address, 'protocol' => 'preloader',
           'concurrency' => 1, 'accept_http_requests' => false }]
      end
      started.is_a?(Integer) ? started : Preloader.new(*started).run
    end

    # The command loop of a started preloader.
    class Preloader
      def initialize(app, listener)
        @app = app
        @listener = listener
        # SIGCHLD wakes the command loop through this pipe, to reap at once.
        @wake_r, @wake_w = IO.pipe
        trap('CHLD') { wake }
      end

      def run
        loop do
          readable, = IO.select([@listener.server, $stdin, @wake_r])
          reap_children if readable.include?(@wake_r)
          StdinWatch.check if readable.include?($stdin)
          handle_connection if readable.include?(@listener.server)
        end
      rescue Stop
        0
      ensure
        @listener.close
      end

      private

      def wake
        @wake_w.write_nonblock('.')
      rescue IO::WaitWritable, IOError
        nil
      end

      def reap_children
        @wake_r.read_nonblock(4096, exception: false)
        loop { break unless Process.wait(-1, Process::WNOHANG) }
      rescue Errno::ECHILD
        nil
      end

      def handle_connection
        conn = @listener.server.accept_nonblock
      rescue IO::WaitReadable, SystemCallError
        nil
      else
        begin
          conn.write("#{JSON.generate(answer(conn))}\n")
        rescue SystemCallError, IOError
          nil
        ensure
          conn.close
        end
      end

      def answer(conn)
        work_dir_path = parse_command(read_line(conn))
        { 'result' => 'ok', 'pid' => fork_child(work_dir_path, conn) }
      rescue CommandError => e
        { 'result' => 'error', 'message' => e.message }
      rescue StandardError => e
        { 'result' => 'error', 'message' => "#{e.class}: #{e.message}" }
      end

      def read_line(conn)
        line = +''
        deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + COMMAND_TIMEOUT_SEC
        until line.include?("\n")
          raise CommandError, "command line longer than #{MAX_COMMAND_LINE} bytes" if line.bytesize > MAX_COMMAND_LINE

          begin
            line << conn.read_nonblock(MAX_COMMAND_LINE + 1 - line.bytesize)
          rescue IO::WaitReadable
            left = deadline - Process.clock_gettime(Process::CLOCK_MONOTONIC)
            raise CommandError, 'timed out reading the command' if left <= 0

            readable, = IO.select([conn, $stdin], nil, nil, left)
            StdinWatch.check if readable&.include?($stdin)
          rescue EOFError
            break
          end
        end
        line = line.split("\n", 2).first.to_s
        raise CommandError, "command line longer than #{MAX_COMMAND_LINE} bytes" if line.bytesize >= MAX_COMMAND_LINE

        line
      end

      def parse_command(line)
        doc = begin
          JSON.parse(line)
        rescue JSON::ParserError
          raise CommandError, "command is not valid JSON: #{line[0, 200]}"
        end
        raise CommandError, 'command must be a JSON object' unless doc.is_a?(Hash)
        raise CommandError, "unknown command #{doc['command'].inspect}" unless doc['command'] == 'spawn'

        check_work_dir(doc['work_dir'])
      end

      def check_work_dir(path)
        unless path.is_a?(String) && path.start_with?('/')
          raise CommandError, "work_dir must be an absolute path, got #{path.inspect}"
        end
        raise CommandError, "work_dir #{path} is not an existing directory" unless File.directory?(path)

        path
      end

      # Records the preloader's steps in the child's work directory, then
      # forks; the child never returns here.
      def fork_child(work_dir_path, conn)
        child_work_dir = WorkDir.new(work_dir_path)
        child_work_dir.record_step('preloader_preparation')
        child_work_dir.begin_step('preloader_fork_subprocess')
        pid = fork do
          # A group of its own, so that what it starts ends with it.
          Process.setpgid(0, 0)
          [@wake_r, @wake_w].each(&:close)
          status = ForkedChild.new(@app, @listener, conn, child_work_dir).run
          exit!(status)
        end
        child_work_dir.end_step('preloader_fork_subprocess')
        child_work_dir.record_step('preloader_send_response')
        child_work_dir.record_step('preloader_finish')
        pid
      end
    end

    # A process forked from the preloader, from the fork to its exit.
    class ForkedChild
      def initialize(app, preloader_listener, command_conn, work_dir)
        @app = app
        @work_dir = work_dir
        preloader_listener.close_descriptor
        command_conn.close
        trap('TERM', 'DEFAULT')
        trap('CHLD', 'DEFAULT')
      end

      def run
        @work_dir.begin_step('subprocess_prepare_after_forking_from_preloader')
        prepare
        StdinWatch.trap_sigterm
        @work_dir.end_step('subprocess_prepare_after_forking_from_preloader')
        listener = listen or return 0
        serve(listener)
      rescue Stop
        0
      rescue Exception => e # rubocop:disable Lint/RescueException
        @work_dir.report_failure(e, $stdin, 'subprocess_prepare_after_forking_from_preloader')
        1
      end

      private

      def prepare
        @work_dir.set_process_title
        ENV['CORVANE_SPAWN_WORK_DIR'] = @work_dir.path
        (@work_dir.args['environment_variables'] || {}).each { |name, value| ENV[name] = value.to_s }
        @work_dir.write_envvars
        $stdin.reopen(File.join(@work_dir.path, 'stdin'), 'r')
        output = File.open(File.join(@work_dir.path, 'stdout_and_err'), 'w')
        $stdout.reopen(output)
        $stderr.reopen(output)
        output.close
        $stdout.sync = true
        $stderr.sync = true
      end

      def listen
        @work_dir.begin_step('subprocess_listen')
        listener = UnixListener.new(@work_dir.args, 'rack')
        @work_dir.end_step('subprocess_listen')
        @work_dir.write_properties(RackSessionServer.properties(listener))
        @work_dir.signal_finish('1')
        listener
      rescue Stop
        listener&.close
        nil
      end

      def serve(listener)
        RackLoader.serve(@app, listener)
      end
    end
  end
end

exit(Corvane::RackPreloader.main) if $PROGRAM_NAME == __FILE__
