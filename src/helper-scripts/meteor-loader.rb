#!/usr/bin/env ruby
# Starts a bundled Meteor application for the agent: in an application root
# that holds a .meteor/ directory, runs `node main.js` with a free TCP port
# in PORT and ROOT_URL, and reports the port once it answers. Standard
# input's end of file or SIGTERM is passed on to node as SIGTERM; the loader
# then exits with node's status. It runs nothing else.
#
# Run by the spawn-env-setupper as the application's user, in the
# application root, with CORVANE_SPAWN_WORK_DIR naming the spawn work
# directory.
require 'json'
require 'socket'

module Corvane
  module MeteorLoader
    POLL_SEC = 0.05
    CONNECT_TIMEOUT_SEC = 0.1

    def self.main
      work_dir_path = ENV['CORVANE_SPAWN_WORK_DIR'] or abort("meteor-loader.rb: CORVANE_SPAWN_WORK_DIR is not set")
      args = JSON.parse(File.read(File.join(work_dir_path, 'args.json')))
      require File.join(args.fetch('ruby_libdir'), 'corvane', 'handshake')
      File.umask(0o077)
      StdinWatch.trap_sigterm
      run(WorkDir.new(work_dir_path, args))
    end

    def self.run(work_dir)
      pid = nil
      begin
        work_dir.end_step('subprocess_exec_wrapper')
        work_dir.begin_step('subprocess_wrapper_preparation')
        app_root = work_dir.args['app_root'] || Dir.pwd
        check_meteor_root(app_root)
        port = (work_dir.args['expected_start_port'] || free_port).to_i
        work_dir.end_step('subprocess_wrapper_preparation')
        work_dir.begin_step('subprocess_app_load_or_exec')
        pid = start_node(app_root, port, work_dir.args['base_uri'])
        work_dir.end_step('subprocess_app_load_or_exec')
        work_dir.begin_step('subprocess_listen')
        wait_until_answering(pid, port)
        work_dir.end_step('subprocess_listen')
        work_dir.write_properties([{ 'address' => "tcp://127.0.0.1:#{port}", 'protocol' => 'http',
                                     'concurrency' => 0, 'accept_http_requests' => true }])
        work_dir.signal_finish('1')
      rescue Stop
        return stop_node(pid)
      rescue Exception => e # rubocop:disable Lint/RescueException
        stop_node(pid)
        work_dir.report_failure(e)
        return 1
      end
      supervise(pid)
    end

    def self.check_meteor_root(app_root)
      return if File.directory?(File.join(app_root, '.meteor'))

      raise Errno::ENOENT, "#{app_root}/.meteor (not a Meteor application root)"
    end

    # A port that nothing listens on now (the kernel's choice).
    def self.free_port
      server = TCPServer.new('127.0.0.1', 0)
      server.addr[1]
    ensure
      server&.close
    end

    def self.start_node(app_root, port, base_uri)
      root_url = "http://127.0.0.1:#{port}"
      root_url += base_uri if base_uri && base_uri != '/'
      env = { 'PORT' => port.to_s, 'ROOT_URL' => root_url }
      Process.spawn(env, 'node', 'main.js', chdir: app_root, in: :close)
    end

    def self.wait_until_answering(pid, port)
      loop do
        if (status = Process.wait2(pid, Process::WNOHANG))
          raise "node main.js exited with status #{status[1].exitstatus.inspect} before answering on port #{port}"
        end
        return if answering?(port)

        StdinWatch.wait(POLL_SEC)
      end
    end

    def self.answering?(port)
      Socket.tcp('127.0.0.1', port, connect_timeout: CONNECT_TIMEOUT_SEC).close
      true
    rescue SystemCallError, SocketError
      false
    end

    # Waits for node or for the signal to stop it; exits with node's status.
    def self.supervise(pid)
      loop do
        _, status = Process.wait2(pid, Process::WNOHANG)
        return exit_status(status) if status

        StdinWatch.wait(POLL_SEC)
      end
    rescue Stop
      stop_node(pid)
    end

    def self.stop_node(pid)
      return 0 unless pid

      begin
        Process.kill('TERM', pid)
      rescue Errno::ESRCH
        nil
      end
      _, status = Process.wait2(pid)
      exit_status(status)
    rescue Errno::ECHILD
      0
    end

    def self.exit_status(status)
      status.exitstatus || (128 + (status.termsig || 0))
    end
  end
end

exit(Corvane::MeteorLoader.main) if $PROGRAM_NAME == __FILE__
